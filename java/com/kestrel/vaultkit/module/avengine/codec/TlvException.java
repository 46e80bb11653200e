package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** Base of every error of the tagged codec. */
public class TlvException extends PacketException {
  private static final long serialVersionUID = 1L;

  public TlvException(@NonNull String message) {
    super(message);
  }
}
