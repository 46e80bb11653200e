package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

/**
 * Appends fields of the tagged binary format to a growable buffer it owns; the Java twin of the
 * native writer, giving the same bytes for the same values.
 *
 * <p>Every integer (lengths and counts included) goes through {@link #writeInt32}, which picks the
 * smallest form that holds the value. Strings are written as their UTF-8 bytes. Appending n bytes
 * beyond the capacity allocates 2 * (length + n) bytes. Not thread-safe: one stream per thread.
 * Tags are 0 to 255; another tag is a programming error ({@link IllegalArgumentException}).
 */
public final class TlvOutputStream {
  private static final int LONG_TAG_MARKER = 0xF0;
  private static final int FIRST_LONG_TAG = 15;
  private static final int SHORT_STRING_LIMIT = 256;
  // The largest array a JVM reliably allocates.
  private static final int MAX_ARRAY = Integer.MAX_VALUE - 8;

  private byte[] buffer = new byte[0];
  private int length;

  /** Appends a head: one byte for tags below 15, else {@code 0xF0 | type} and the tag. */
  public void writeHead(int type, int tag) {
    checkTag(tag);
    if (tag < FIRST_LONG_TAG) {
      appendByte(tag << 4 | type);
    } else {
      appendByte(LONG_TAG_MARKER | type);
      appendByte(tag);
    }
  }

  /** The smallest form that holds the value: a zero head, int8, int16 or int32. */
  public void writeInt32(int value, int tag) {
    if (value < -32768 || value > 32767) {
      writeHead(TlvType.INT32, tag);
      appendBigEndian(value, 4);
    } else if (value < -128 || value > 127) {
      writeHead(TlvType.INT16, tag);
      appendBigEndian(value, 2);
    } else if (value == 0) {
      writeHead(TlvType.ZERO, tag);
    } else {
      writeHead(TlvType.INT8, tag);
      appendBigEndian(value, 1);
    }
  }

  /**
   * Strings below 256 UTF-8 bytes take a one-byte length, longer ones four bytes. Throws {@link
   * TlvDecodeInvalidValue} "invalid string size, tag: %d, size: %u" above {@link
   * TlvType#MAX_STRING_SIZE} bytes, having written nothing.
   */
  public void writeString(@NonNull String text, int tag) {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    checkTag(tag);
    if (bytes.length < SHORT_STRING_LIMIT) {
      writeHead(TlvType.SHORT_STRING, tag);
      appendByte(bytes.length);
    } else if (bytes.length > TlvType.MAX_STRING_SIZE) {
      throw new TlvDecodeInvalidValue(
          "invalid string size, tag: " + tag + ", size: " + bytes.length);
    } else {
      writeHead(TlvType.LONG_STRING, tag);
      appendBigEndian(bytes.length, 4);
    }
    append(bytes, bytes.length);
  }

  /** A byte string: head 13, an int8 head with tag 0, the length as an integer, the bytes. */
  public void writeBytes(@NonNull byte[] bytes, int tag) {
    writeHead(TlvType.SIMPLE_LIST, tag);
    writeHead(TlvType.INT8, 0);
    writeInt32(bytes.length, 0);
    append(bytes, bytes.length);
  }

  public void writeStringList(@NonNull List<String> list, int tag) {
    writeHead(TlvType.LIST, tag);
    writeInt32(list.size(), 0);
    for (String text : list) writeString(text, 0);
  }

  public void writeInt32List(@NonNull List<Integer> list, int tag) {
    writeHead(TlvType.LIST, tag);
    writeInt32(list.size(), 0);
    for (int value : list) writeInt32(value, 0);
  }

  /** Entries in ascending UTF-8 byte order of their keys: key under tag 0, value under tag 1. */
  public void writeBytesMap(@NonNull Map<String, byte[]> map, int tag) {
    writeHead(TlvType.MAP, tag);
    writeInt32(map.size(), 0);
    for (Map.Entry<String, byte[]> entry : Utf8Order.sorted(map)) {
      writeString(entry.getKey(), 0);
      writeBytes(entry.getValue(), 1);
    }
  }

  /** The typed packet form: key to a map from type name to value bytes, both in key order. */
  public void writeTypedMap(@NonNull Map<String, Map<String, byte[]>> map, int tag) {
    writeHead(TlvType.MAP, tag);
    writeInt32(map.size(), 0);
    for (Map.Entry<String, Map<String, byte[]>> entry : Utf8Order.sorted(map)) {
      writeString(entry.getKey(), 0);
      writeBytesMap(entry.getValue(), 1);
    }
  }

  public void writeStruct(@NonNull TlvStruct value, int tag) {
    writeHead(TlvType.STRUCT_BEGIN, tag);
    value.writeFields(this);
    writeHead(TlvType.STRUCT_END, 0);
  }

  public void writeStructList(@NonNull List<? extends TlvStruct> list, int tag) {
    writeHead(TlvType.LIST, tag);
    writeInt32(list.size(), 0);
    for (TlvStruct element : list) writeStruct(element, 0);
  }

  /** A copy of the written bytes. */
  @NonNull
  public byte[] toByteArray() {
    return Arrays.copyOf(buffer, length);
  }

  public int size() {
    return length;
  }

  public int capacity() {
    return buffer.length;
  }

  /** Forgets the written bytes and keeps the allocation. */
  public void reset() {
    length = 0;
  }

  private static void checkTag(int tag) {
    if (tag < 0 || tag > 255) throw new IllegalArgumentException("tag outside 0..255: " + tag);
  }

  private void ensure(int n) {
    if (n <= buffer.length - length) return;
    // Doubling the needed size keeps appends amortised constant.
    long needed = (long) length + n;
    if (needed > MAX_ARRAY) throw new OutOfMemoryError("tagged output larger than an array");
    buffer = Arrays.copyOf(buffer, (int) Math.min(2 * needed, MAX_ARRAY));
  }

  private void append(byte[] bytes, int n) {
    ensure(n);
    System.arraycopy(bytes, 0, buffer, length, n);
    length += n;
  }

  private void appendByte(int b) {
    ensure(1);
    buffer[length++] = (byte) b;
  }

  // The low `width` bytes of `value`, most significant first.
  private void appendBigEndian(int value, int width) {
    ensure(width);
    for (int i = width - 1; i >= 0; i--) buffer[length++] = (byte) (value >>> (8 * i));
  }
}
