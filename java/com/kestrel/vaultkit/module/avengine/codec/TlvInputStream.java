package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Supplier;

/**
 * Reads fields of the tagged binary format by tag out of a byte array; the Java twin of the
 * native reader, with its errors, classes and message texts.
 *
 * <p>Fields may stand in any order; a read finds its tag by skipping the fields before it and
 * skips fields it does not know. Every failure throws a {@link TlvDecodeException} subclass. A
 * length or count larger than the bytes left is rejected ({@link TlvDecodeInvalidValue}) before
 * anything is allocated, and nesting deeper than {@link TlvType#MAX_DEPTH} throws {@link
 * TlvDecodeInvalidValue} "nesting too deep, depth: 65" (a struct, a list of structs and a map each
 * take one level, read or skipped). Strings are decoded from UTF-8 (malformed bytes become
 * U+FFFD).
 *
 * <p>The stream borrows its array: it must not change while the stream reads it. Not
 * thread-safe: one stream per thread.
 *
 * <p>Value readers take the tag and a required flag. A missing required tag throws {@link
 * TlvDecodeRequireNotExist} "require field not exist, tag: %d" ({@link #readInt8} ends the text
 * with a full stop); a missing optional one gives the {@code absent} argument back (list and map
 * readers leave their destination unchanged). A wire type that does not fit throws {@link
 * TlvDecodeMismatch}. Integers accept any narrower width and the zero type, sign-extended.
 */
public final class TlvInputStream {
  private static final int LONG_TAG_MARKER = 0xF0;
  // Smallest encodings of one element, used to bound counts by the bytes left: a zero integer
  // is one head; an empty string a head and a length byte; a struct its two heads; a map entry an
  // empty key and an empty value.
  private static final int MIN_INT_ELEMENT = 1;
  private static final int MIN_STRING_ELEMENT = 2;
  private static final int MIN_STRUCT_ELEMENT = 2;
  private static final int MIN_MAP_ENTRY = 4;

  private byte[] data = new byte[0];
  private int position;
  private int depth;

  /** A field head: its wire type, its tag and the bytes it occupies (1 or 2). */
  public static final class Head {
    public final int type;
    public final int tag;
    public final int size;

    Head(int type, int tag, int size) {
      this.type = type;
      this.tag = tag;
      this.size = size;
    }
  }

  public TlvInputStream() {}

  public TlvInputStream(byte[] data) {
    setBuffer(data);
  }

  /** Points the stream at new bytes, position 0. */
  public void setBuffer(@NonNull byte[] data) {
    this.data = data;
    position = 0;
  }

  public int position() {
    return position;
  }

  /**
   * Copies n bytes at position + offset without moving; throws {@link TlvDecodeException} "buffer
   * overflow when peekBuf, over %u." (the buffer's length) past the end.
   */
  public void peek(@NonNull byte[] dst, int n, int offset) {
    if (offset > remaining() || n > remaining() - offset) throw overflow();
    System.arraycopy(data, position + offset, dst, 0, n);
  }

  public void read(@NonNull byte[] dst, int n) {
    peek(dst, n, 0);
    position += n;
  }

  /** A head of one byte (tag below 15) or two (first byte 0xF0 | type, then the tag). */
  @NonNull
  public Head peekHead() {
    if (remaining() < 1) throw overflow();
    int first = data[position] & 0xFF;
    if (first < LONG_TAG_MARKER) return new Head(first & 0x0F, first >> 4, 1);
    if (remaining() < 2) throw overflow();
    return new Head(first & 0x0F, data[position + 1] & 0xFF, 2);
  }

  @NonNull
  public Head readHead() {
    Head head = peekHead();
    position += head.size;
    return head;
  }

  /**
   * True when the stream now stands at a head with {@code tag} that is not a struct end; the head
   * is not consumed. Decode errors while skipping give false.
   */
  public boolean skipToTag(int tag) {
    try {
      while (position < data.length) {
        Head head = peekHead();
        if (head.tag >= tag || head.type == TlvType.STRUCT_END) {
          return head.tag == tag && head.type != TlvType.STRUCT_END;
        }
        position += head.size;
        skipField(head.type);
      }
    } catch (TlvDecodeException e) {
      // A field that cannot be skipped means the wanted tag cannot be reached.
    }
    return false;
  }

  /**
   * Skips the value of a field whose head was read. Throws {@link TlvDecodeMismatch} "skipField
   * with invalid type, type value:%d." for a type above 13 and "skipField with invalid type, type
   * value: 13, %d." for a byte string whose inner head is not an int8.
   */
  public void skipField(int type) {
    switch (type) {
      case TlvType.INT8:
        skipBytes(1);
        break;
      case TlvType.INT16:
        skipBytes(2);
        break;
      case TlvType.INT32:
      case TlvType.FLOAT:
        skipBytes(4);
        break;
      case TlvType.INT64:
      case TlvType.DOUBLE:
        skipBytes(8);
        break;
      case TlvType.SHORT_STRING:
        skipBytes(readBigEndian(1));
        break;
      case TlvType.LONG_STRING:
        skipBytes(readBigEndian(4));
        break;
      case TlvType.MAP:
      case TlvType.LIST:
        skipContainer(type);
        break;
      case TlvType.STRUCT_BEGIN:
        enterNesting();
        try {
          skipToStructEnd();
        } finally {
          depth--;
        }
        break;
      case TlvType.STRUCT_END:
      case TlvType.ZERO:
        break;
      case TlvType.SIMPLE_LIST:
        skipSimpleList();
        break;
      default:
        throw new TlvDecodeMismatch("skipField with invalid type, type value:" + type + ".");
    }
  }

  /** Reads and skips fields up to and including the next struct end head. */
  public void skipToStructEnd() {
    for (;;) {
      Head head = readHead();
      skipField(head.type);
      if (head.type == TlvType.STRUCT_END) return;
    }
  }

  public byte readInt8(int tag, boolean required, byte absent) {
    if (!skipToTag(tag)) {
      // The int8 reader's message alone ends with a full stop.
      if (required) {
        throw new TlvDecodeRequireNotExist("require field not exist, tag: " + tag + ".");
      }
      return absent;
    }
    return (byte) readInteger(tag, TlvType.INT8, "Char");
  }

  public short readInt16(int tag, boolean required, short absent) {
    if (!findField(tag, required)) return absent;
    return (short) readInteger(tag, TlvType.INT16, "Short");
  }

  public int readInt32(int tag, boolean required, int absent) {
    if (!findField(tag, required)) return absent;
    return readInteger(tag, TlvType.INT32, "Int32");
  }

  /**
   * Types 6 and 7. A length above {@link TlvType#MAX_STRING_SIZE} or the bytes left throws {@link
   * TlvDecodeInvalidValue} "invalid string size, tag: %d, size: %d".
   */
  @NonNull
  public String readString(int tag, boolean required, @NonNull String absent) {
    if (!findField(tag, required)) return absent;
    Head head = readHead();
    long size;
    if (head.type == TlvType.SHORT_STRING) {
      size = readBigEndian(1);
    } else if (head.type == TlvType.LONG_STRING) {
      size = readBigEndian(4);
    } else {
      throw mismatch("string", tag, head.type);
    }
    if (size > TlvType.MAX_STRING_SIZE || size > remaining()) {
      throw new TlvDecodeInvalidValue(
          "invalid string size, tag: " + tag + ", size: " + (int) size);
    }
    String value = new String(data, position, (int) size, StandardCharsets.UTF_8);
    position += (int) size;
    return value;
  }

  /**
   * A byte string, written as a simple list (type 13) or as a list of int8 fields (type 9). Errors:
   * "invalid size, tag: %d, type: 9, size: %d", "type mismatch, tag: %d, type: 13, %d" (inner head
   * not an int8), "invalid size, tag: %d, type: 13, 0, size: %d", and for another type "type
   * mismatch, tag: %d, type: %d".
   */
  @NonNull
  public byte[] readBytes(int tag, boolean required, @NonNull byte[] absent) {
    if (!findField(tag, required)) return absent;
    Head head = readHead();
    if (head.type == TlvType.LIST) return readInt8List(tag, head.type);
    if (head.type != TlvType.SIMPLE_LIST) {
      throw new TlvDecodeMismatch("type mismatch, tag: " + tag + ", type: " + head.type);
    }
    Head inner = readHead();
    if (inner.type != TlvType.INT8) {
      throw new TlvDecodeMismatch(
          "type mismatch, tag: " + tag + ", type: " + head.type + ", " + inner.type);
    }
    int size = readInt32(0, TlvType.REQUIRED, 0);
    if (size < 0 || size > remaining()) {
      throw new TlvDecodeInvalidValue("invalid size, tag: " + tag + ", type: " + head.type + ", "
          + inner.type + ", size: " + size);
    }
    byte[] value = Arrays.copyOfRange(data, position, position + size);
    position += size;
    return value;
  }

  /** Replaces the elements of {@code into} with those read (after an error: those read so far). */
  public void readStringList(@NonNull List<String> into, int tag, boolean required) {
    if (!findField(tag, required)) return;
    int count = readListCount(tag, MIN_STRING_ELEMENT);
    into.clear();
    for (int i = 0; i < count; i++) into.add(readString(0, TlvType.REQUIRED, ""));
  }

  public void readInt32List(@NonNull List<Integer> into, int tag, boolean required) {
    if (!findField(tag, required)) return;
    int count = readListCount(tag, MIN_INT_ELEMENT);
    into.clear();
    for (int i = 0; i < count; i++) into.add(readInt32(0, TlvType.REQUIRED, 0));
  }

  /**
   * Replaces the elements of {@code into} with structs made by {@code factory} and read; after an
   * error the list holds the elements read so far, the failing one last.
   */
  public <T extends TlvStruct> void readStructList(
      @NonNull List<T> into, @NonNull Supplier<T> factory, int tag, boolean required) {
    if (!findField(tag, required)) return;
    enterNesting();
    try {
      // The list grows only as elements decode: a forged count costs no memory up front.
      int count = readListCount(tag, MIN_STRUCT_ELEMENT);
      into.clear();
      for (int i = 0; i < count; i++) {
        T element = factory.get();
        into.add(element);
        readStruct(element, 0, TlvType.REQUIRED);
      }
    } finally {
      depth--;
    }
  }

  /**
   * Reads the fields of {@code into} from the struct at {@code tag}; false when an optional struct
   * is absent. A head of another type throws "read 'struct' type mismatch, tag: %d, get type:
   * %d.".
   */
  public boolean readStruct(@NonNull TlvStruct into, int tag, boolean required) {
    if (!findField(tag, required)) return false;
    enterNesting();
    try {
      Head head = readHead();
      if (head.type != TlvType.STRUCT_BEGIN) throw mismatch("struct", tag, head.type);
      into.readFields(this);
      skipToStructEnd();
    } finally {
      depth--;
    }
    return true;
  }

  /** A map from string to byte string; a key read twice keeps its last value. */
  public void readBytesMap(@NonNull Map<String, byte[]> into, int tag, boolean required) {
    if (!findField(tag, required)) return;
    enterNesting();
    try {
      int count = readMapCount(tag);
      into.clear();
      for (int i = 0; i < count; i++) {
        String key = readString(0, TlvType.REQUIRED, "");
        into.put(key, readBytes(1, TlvType.REQUIRED, null));
      }
    } finally {
      depth--;
    }
  }

  /** The typed packet form: a map from string to a map from string to byte string. */
  public void readTypedMap(
      @NonNull Map<String, Map<String, byte[]>> into, int tag, boolean required) {
    if (!findField(tag, required)) return;
    enterNesting();
    try {
      int count = readMapCount(tag);
      into.clear();
      for (int i = 0; i < count; i++) {
        String key = readString(0, TlvType.REQUIRED, "");
        Map<String, byte[]> types = new TreeMap<>(Utf8Order.COMPARATOR);
        readBytesMap(types, 1, TlvType.REQUIRED);
        into.put(key, types);
      }
    } finally {
      depth--;
    }
  }

  private int remaining() {
    return data.length - position;
  }

  private TlvDecodeException overflow() {
    return new TlvDecodeException(
        "buffer overflow when peekBuf, over " + Integer.toUnsignedString(data.length) + ".");
  }

  private static TlvDecodeMismatch mismatch(String typeName, int tag, int type) {
    return new TlvDecodeMismatch(
        "read '" + typeName + "' type mismatch, tag: " + tag + ", get type: " + type + ".");
  }

  private void enterNesting() {
    if (depth >= TlvType.MAX_DEPTH) {
      throw new TlvDecodeInvalidValue("nesting too deep, depth: " + (depth + 1));
    }
    depth++;
  }

  // Moves past n bytes (n up to 2^32 - 1), or throws the buffer overflow error.
  private void skipBytes(long n) {
    if (n > remaining()) throw overflow();
    position += (int) n;
  }

  // The next `width` (1, 2 or 4) bytes as an unsigned big-endian number.
  private long readBigEndian(int width) {
    if (width > remaining()) throw overflow();
    long value = 0;
    for (int i = 0; i < width; i++) value = value << 8 | (data[position++] & 0xFF);
    return value;
  }

  private boolean findField(int tag, boolean required) {
    if (skipToTag(tag)) return true;
    if (required) throw new TlvDecodeRequireNotExist("require field not exist, tag: " + tag);
    return false;
  }

  // The value of an integer field whose head is next, written as type 0 up to `widest` or as a
  // zero; other types throw the "read '<typeName>' type mismatch" error.
  private int readInteger(int tag, int widest, String typeName) {
    Head head = readHead();
    if (head.type == TlvType.ZERO) return 0;
    if (head.type > widest) throw mismatch(typeName, tag, head.type);
    switch (head.type) {
      case TlvType.INT8:
        return (byte) readBigEndian(1);
      case TlvType.INT16:
        return (short) readBigEndian(2);
      default:
        return (int) readBigEndian(4);
    }
  }

  private void skipContainer(int type) {
    enterNesting();
    try {
      int count = readInt32(0, TlvType.REQUIRED, 0);
      // A negative count skips nothing; each skipped field consumes at least its head, so a
      // huge count runs into the end of the buffer.
      long fields = count < 0 ? 0 : count;
      if (type == TlvType.MAP) fields *= 2;
      for (long i = 0; i < fields; i++) skipField(readHead().type);
    } finally {
      depth--;
    }
  }

  private void skipSimpleList() {
    Head inner = readHead();
    if (inner.type != TlvType.INT8) {
      throw new TlvDecodeMismatch("skipField with invalid type, type value: "
          + TlvType.SIMPLE_LIST + ", " + inner.type + ".");
    }
    int size = readInt32(0, TlvType.REQUIRED, 0);
    // A negative size, taken unsigned, runs past the end like any other oversized one.
    skipBytes(Integer.toUnsignedLong(size));
  }

  private byte[] readInt8List(int tag, int type) {
    int count = readInt32(0, TlvType.REQUIRED, 0);
    if (count < 0 || count > remaining() / MIN_INT_ELEMENT) {
      throw new TlvDecodeInvalidValue(
          "invalid size, tag: " + tag + ", type: " + type + ", size: " + count);
    }
    byte[] value = new byte[count];
    for (int i = 0; i < count; i++) value[i] = readInt8(0, TlvType.REQUIRED, (byte) 0);
    return value;
  }

  private int readListCount(int tag, int minElementSize) {
    Head head = readHead();
    if (head.type != TlvType.LIST) throw mismatch("vector", tag, head.type);
    int count = readInt32(0, TlvType.REQUIRED, 0);
    if (count < 0 || count > remaining() / minElementSize) {
      throw new TlvDecodeInvalidValue(
          "invalid size, tag: " + tag + ", type: " + head.type + ", size: " + count);
    }
    return count;
  }

  private int readMapCount(int tag) {
    Head head = readHead();
    if (head.type != TlvType.MAP) throw mismatch("map", tag, head.type);
    int count = readInt32(0, TlvType.REQUIRED, 0);
    if (count < 0 || count > remaining() / MIN_MAP_ENTRY) {
      throw new TlvDecodeInvalidValue("invalid map, tag: " + tag + ", size: " + count);
    }
    return count;
  }
}
