package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** A required tag that is absent. */
public class TlvDecodeRequireNotExist extends TlvDecodeException {
  private static final long serialVersionUID = 1L;

  public TlvDecodeRequireNotExist(@NonNull String message) {
    super(message);
  }
}
