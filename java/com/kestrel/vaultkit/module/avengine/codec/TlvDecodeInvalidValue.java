package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** A negative or oversized length or count, or nesting deeper than the reader follows. */
public class TlvDecodeInvalidValue extends TlvDecodeException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeInvalidValue(@NonNull String message) {
    super(message);
  }
}
