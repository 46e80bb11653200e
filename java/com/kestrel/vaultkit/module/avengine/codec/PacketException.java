package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/**
 * Base of every error of the packet layer, as the native library's {@code std::runtime_error}.
 * {@link UniAttribute} raises it directly for a key or type name that is absent; the tagged codec
 * raises its subclasses ({@link TlvException} and below). The message texts are those of the
 * native codec, character for character.
 */
public class PacketException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  public PacketException(@NonNull String message) {
    super(message);
  }
}
