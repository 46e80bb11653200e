package com.kestrel.vaultkit.module.avengine.codec;

/**
 * Wire types and limits of the tagged binary format.
 *
 * <p>A field is a head and a value. The head holds the tag (0 to 255) and the wire type (0 to
 * 13): tags below 15 share one byte with the type ({@code tag << 4 | type}); larger tags take a
 * second byte after {@code 0xF0 | type}. Multi-byte integers are big-endian.
 */
public final class TlvType {
  public static final int INT8 = 0;
  public static final int INT16 = 1;
  public static final int INT32 = 2;
  public static final int INT64 = 3;
  public static final int FLOAT = 4;
  public static final int DOUBLE = 5;
  public static final int SHORT_STRING = 6;
  public static final int LONG_STRING = 7;
  public static final int MAP = 8;
  public static final int LIST = 9;
  public static final int STRUCT_BEGIN = 10;
  public static final int STRUCT_END = 11;
  /** No value: stands for the integer 0 of any width. */
  public static final int ZERO = 12;
  /** A byte string: an int8 head with tag 0, the length as an integer, the raw bytes. */
  public static final int SIMPLE_LIST = 13;

  /** Longest string (in UTF-8 bytes) either side of the codec accepts. */
  public static final int MAX_STRING_SIZE = 104857600;
  /** Deepest nesting of structs, lists and maps a reader follows before it gives up. */
  public static final int MAX_DEPTH = 64;

  public static final boolean REQUIRED = true;
  public static final boolean OPTIONAL = false;

  private TlvType() {}
}
