package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.codec.PacketException;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.UniAttribute;

/**
 * The keys of the packets exchanged with the native library, and one-call encoding and decoding
 * of a version-3 packet that holds one value:
 *
 * <pre>
 *   "ak"  ApkKey                 request of a scan
 *   "qsr" AvScanResult           verdict of a scan
 *   "vci" VirusClientInfo        database header, as the client holds it
 *   "vsi" VirusServerInfo        the server's description of an update
 *   "vil" list of VirusInfo      the malware records of an update
 *   "src" int32                  beside "ak": where the package's name and version come from
 * </pre>
 */
public final class Packets {
  public static final String APK_KEY = "ak";
  public static final String SCAN_RESULT = "qsr";
  public static final String CLIENT_INFO = "vci";
  public static final String SERVER_INFO = "vsi";
  public static final String VIRUS_LIST = "vil";
  /**
   * Beside "ak" in a scan request, an int32 saying where the package's name, version code and
   * size come from: absent (or any other value), from the "ak" value as it stands.
   */
  public static final String REQUEST_SOURCE = "src";
  /** {@link #REQUEST_SOURCE}: read them from the package file the request names. */
  public static final int FROM_PACKAGE = 1;

  private Packets() {}

  /** The bytes of a version-3 packet holding {@code value} under {@code key}. */
  @NonNull
  public static <T> byte[] encode(
      @NonNull String key, @NonNull TlvCodec<T> codec, @NonNull T value) {
    UniAttribute packet = new UniAttribute();
    packet.put(key, codec, value);
    return packet.encode();
  }

  /**
   * The value under {@code key} of the version-3 packet {@code bytes}. Throws {@link
   * PacketException} (or a subclass) when the bytes do not decode, lack the key or hold a value of
   * another shape.
   */
  @NonNull
  public static <T> T decode(
      @NonNull byte[] bytes, @NonNull String key, @NonNull TlvCodec<T> codec) {
    UniAttribute packet = new UniAttribute();
    packet.decode(bytes);
    return packet.get(key, codec);
  }
}
