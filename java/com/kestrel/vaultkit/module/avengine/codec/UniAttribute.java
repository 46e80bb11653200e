package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import java.util.Collections;
import java.util.Map;
import java.util.TreeMap;

/**
 * The named-value packet every structured exchange with the native library travels in: a map
 * from key to the encoded bytes of one value (the value written as one field with tag 0).
 *
 * <p>Version 3, the simple form, is the one every packet of the library uses; any other version
 * selects the typed form, which keeps the value bytes per type name under each key. Keys are kept
 * and written in ascending UTF-8 byte order. Not thread-safe: one packet per thread.
 *
 * <pre>{@code
 * UniAttribute request = new UniAttribute();
 * request.put("ak", ApkKey.CODEC, key);
 * byte[] bytes = request.encode();
 *
 * UniAttribute result = new UniAttribute();
 * result.decode(bytes);
 * ApkKey back = result.get("ak", ApkKey.CODEC);
 * }</pre>
 */
public final class UniAttribute {
  public static final short SIMPLE_VERSION = 3;
  // Type names containing this character are wildcards: a typed get takes the smallest stored
  // name of a key when it carries one and the wanted name is absent.
  private static final char WILDCARD_MARK = '?';

  private final short version;
  private final Map<String, byte[]> simpleData = new TreeMap<>(Utf8Order.COMPARATOR);
  private final Map<String, Map<String, byte[]>> typedData = new TreeMap<>(Utf8Order.COMPARATOR);
  private final TlvOutputStream writer = new TlvOutputStream();
  private final TlvInputStream reader = new TlvInputStream();

  public UniAttribute() {
    this(SIMPLE_VERSION);
  }

  public UniAttribute(short version) {
    this.version = version;
  }

  public short version() {
    return version;
  }

  /** Encodes {@code value} under tag 0 and stores it under {@code key}, replacing an earlier one. */
  public <T> void put(@NonNull String key, @NonNull TlvCodec<T> codec, @NonNull T value) {
    writer.reset();
    codec.write(writer, value, 0);
    if (isSimple()) {
      simpleData.put(key, writer.toByteArray());
    } else {
      typedData.computeIfAbsent(key, k -> new TreeMap<>(Utf8Order.COMPARATOR))
          .put(codec.typeName(), writer.toByteArray());
    }
  }

  /**
   * Decodes the value under {@code key} (read at tag 0, required). Throws {@link PacketException}
   * "UniAttribute not found key:&lt;key&gt;" when the key is absent (typed form: followed by
   * ",type:&lt;name&gt;"); typed form, when the type name is absent and the key's smallest stored
   * name holds no "?" (taken in its place when it does), "UniAttribute type match
   * fail,key:&lt;key&gt;,type:&lt;name&gt;," followed by "may be:&lt;smallest stored name&gt;" if
   * there is one. Decode errors of the value propagate.
   */
  @NonNull
  public <T> T get(@NonNull String key, @NonNull TlvCodec<T> codec) {
    byte[] bytes = isSimple() ? simpleValue(key) : typedValue(key, codec.typeName());
    reader.setBuffer(bytes);
    return codec.read(reader, 0);
  }

  /** The packet bytes; an empty packet is 0x08 0x0C. */
  @NonNull
  public byte[] encode() {
    writer.reset();
    if (isSimple()) {
      writer.writeBytesMap(simpleData, 0);
    } else {
      writer.writeTypedMap(typedData, 0);
    }
    return writer.toByteArray();
  }

  /**
   * Replaces the entries with those of {@code bytes}. Throws the codec's errors (no map at tag 0:
   * "require field not exist, tag: 0"); the entries are then left partly filled.
   */
  public void decode(@NonNull byte[] bytes) {
    reader.setBuffer(bytes);
    try {
      if (isSimple()) {
        simpleData.clear();
        reader.readBytesMap(simpleData, 0, TlvType.REQUIRED);
      } else {
        typedData.clear();
        reader.readTypedMap(typedData, 0, TlvType.REQUIRED);
      }
    } finally {
      reader.setBuffer(new byte[0]);
    }
  }

  /** The entries of the simple form; the arrays are the packet's own. */
  @NonNull
  public Map<String, byte[]> simpleData() {
    return Collections.unmodifiableMap(simpleData);
  }

  @NonNull
  public Map<String, Map<String, byte[]>> typedData() {
    return Collections.unmodifiableMap(typedData);
  }

  private boolean isSimple() {
    return version == SIMPLE_VERSION;
  }

  private byte[] simpleValue(String key) {
    byte[] bytes = simpleData.get(key);
    if (bytes == null) throw new PacketException("UniAttribute not found key:" + key);
    return bytes;
  }

  private byte[] typedValue(String key, String typeName) {
    Map<String, byte[]> types = typedData.get(key);
    if (types == null) {
      throw new PacketException("UniAttribute not found key:" + key + ",type:" + typeName);
    }
    byte[] exact = types.get(typeName);
    if (exact != null) return exact;
    String first = types.isEmpty() ? null : types.keySet().iterator().next();
    if (first != null && first.indexOf(WILDCARD_MARK) >= 0) return types.get(first);
    String message = "UniAttribute type match fail,key:" + key + ",type:" + typeName + ",";
    if (first != null) message += "may be:" + first;
    throw new PacketException(message);
  }
}
