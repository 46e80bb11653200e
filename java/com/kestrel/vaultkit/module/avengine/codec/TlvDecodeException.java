package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** Reading past the end of the buffer (and base of the other decode errors). */
public class TlvDecodeException extends TlvException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeException(@NonNull String message) {
    super(message);
  }
}
