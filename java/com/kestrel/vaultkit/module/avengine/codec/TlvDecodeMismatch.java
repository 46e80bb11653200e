package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** A wire type that does not fit the value read, or an invalid type while skipping. */
public class TlvDecodeMismatch extends TlvDecodeException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeMismatch(@NonNull String message) {
    super(message);
  }
}
