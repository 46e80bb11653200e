package com.kestrel.vaultkit.module.avengine.codec;

/** A required tag that is absent. */
public class TlvDecodeRequireNotExist extends TlvDecodeException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeRequireNotExist(String message) {
    super(message);
  }
}
