package com.kestrel.vaultkit.module.avengine.codec;

/** Reading past the end of the buffer (and base of the other decode errors). */
public class TlvDecodeException extends TlvException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeException(String message) {
    super(message);
  }
}
