package com.kestrel.vaultkit.module.avengine.codec;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

/**
 * How one kind of value is written, read and named in a {@link UniAttribute}: the value types of
 * the format (int8, int16, int32, string, byte string, lists of strings or int32), a struct, or a
 * list of structs. The type name is the one of the typed packet form: a struct's {@link
 * TlvStruct#typeName}, "list&lt;" + element name + "&gt;" for lists, and "char", "short",
 * "int32", "string", "list&lt;char&gt;" for the plain types.
 */
public abstract class TlvCodec<T> {
  public static final TlvCodec<Byte> INT8 =
      plain("char", (out, v, tag) -> out.writeInt32(v, tag),
          (in, tag) -> in.readInt8(tag, TlvType.REQUIRED, (byte) 0));
  public static final TlvCodec<Short> INT16 =
      plain("short", (out, v, tag) -> out.writeInt32(v, tag),
          (in, tag) -> in.readInt16(tag, TlvType.REQUIRED, (short) 0));
  public static final TlvCodec<Integer> INT32 =
      plain("int32", (out, v, tag) -> out.writeInt32(v, tag),
          (in, tag) -> in.readInt32(tag, TlvType.REQUIRED, 0));
  public static final TlvCodec<String> STRING =
      plain("string", (out, v, tag) -> out.writeString(v, tag),
          (in, tag) -> in.readString(tag, TlvType.REQUIRED, ""));
  public static final TlvCodec<byte[]> BYTES =
      plain("list<char>", (out, v, tag) -> out.writeBytes(v, tag),
          (in, tag) -> in.readBytes(tag, TlvType.REQUIRED, new byte[0]));
  public static final TlvCodec<List<String>> STRING_LIST =
      plain("list<string>", (out, v, tag) -> out.writeStringList(v, tag), (in, tag) -> {
        List<String> list = new ArrayList<>();
        in.readStringList(list, tag, TlvType.REQUIRED);
        return list;
      });
  public static final TlvCodec<List<Integer>> INT32_LIST =
      plain("list<int32>", (out, v, tag) -> out.writeInt32List(v, tag), (in, tag) -> {
        List<Integer> list = new ArrayList<>();
        in.readInt32List(list, tag, TlvType.REQUIRED);
        return list;
      });

  private final String typeName;

  protected TlvCodec(@NonNull String typeName) {
    this.typeName = typeName;
  }

  @NonNull
  public final String typeName() {
    return typeName;
  }

  public abstract void write(@NonNull TlvOutputStream out, @NonNull T value, int tag);

  /** Reads a value at {@code tag}, required; throws the errors of {@link TlvInputStream}. */
  @NonNull
  public abstract T read(@NonNull TlvInputStream in, int tag);

  /** Structs made by {@code factory}, named by their {@link TlvStruct#typeName}. */
  @NonNull
  public static <T extends TlvStruct> TlvCodec<T> struct(@NonNull Supplier<T> factory) {
    return new TlvCodec<T>(factory.get().typeName()) {
      @Override
      public void write(@NonNull TlvOutputStream out, @NonNull T value, int tag) {
        out.writeStruct(value, tag);
      }

      @Override
      @NonNull
      public T read(@NonNull TlvInputStream in, int tag) {
        T value = factory.get();
        in.readStruct(value, tag, TlvType.REQUIRED);
        return value;
      }
    };
  }

  /** Lists of structs made by {@code factory}, named "list&lt;" + element name + "&gt;". */
  @NonNull
  public static <T extends TlvStruct> TlvCodec<List<T>> structList(@NonNull Supplier<T> factory) {
    return new TlvCodec<List<T>>("list<" + factory.get().typeName() + ">") {
      @Override
      public void write(@NonNull TlvOutputStream out, @NonNull List<T> value, int tag) {
        out.writeStructList(value, tag);
      }

      @Override
      @NonNull
      public List<T> read(@NonNull TlvInputStream in, int tag) {
        List<T> list = new ArrayList<>();
        in.readStructList(list, factory, tag, TlvType.REQUIRED);
        return list;
      }
    };
  }

  private interface Writer<T> {
    void write(TlvOutputStream out, T value, int tag);
  }

  private interface Reader<T> {
    T read(TlvInputStream in, int tag);
  }

  private static <T> TlvCodec<T> plain(String name, Writer<T> writer, Reader<T> reader) {
    return new TlvCodec<T>(name) {
      @Override
      public void write(@NonNull TlvOutputStream out, @NonNull T value, int tag) {
        writer.write(out, value, tag);
      }

      @Override
      @NonNull
      public T read(@NonNull TlvInputStream in, int tag) {
        return reader.read(in, tag);
      }
    };
  }
}
