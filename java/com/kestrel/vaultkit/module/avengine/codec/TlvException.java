package com.kestrel.vaultkit.module.avengine.codec;

/** Base of every error of the tagged codec. */
public class TlvException extends PacketException {
  private static final long serialVersionUID = 1L;

  public TlvException(String message) {
    super(message);
  }
}
