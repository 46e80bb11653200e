package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.Nullable;

/**
 * The holder the native methods of {@link AmScanner} hand their result packet to: they look up
 * and call {@code void set(Object)} by name, so a minifier must keep it (consumer-rules.pro does).
 * One holder per call.
 */
final class ResultHolder {
  private Object value;
  private int calls;

  /** Called by the library with the result byte array (null when it could not be encoded). */
  public void set(@Nullable Object value) {
    this.value = value;
    calls++;
  }

  /** The packet handed over, or null when none (or a null one) was. */
  @Nullable
  byte[] packet() {
    return calls == 1 && value instanceof byte[] ? (byte[]) value : null;
  }
}
