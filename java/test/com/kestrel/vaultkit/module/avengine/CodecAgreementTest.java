package com.kestrel.vaultkit.module.avengine;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.kestrel.vaultkit.module.avengine.codec.PacketException;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import com.kestrel.vaultkit.module.avengine.packets.ApkKey;
import com.kestrel.vaultkit.module.avengine.packets.AvScanResult;
import com.kestrel.vaultkit.module.avengine.packets.Packets;
import com.kestrel.vaultkit.module.avengine.packets.VirusClientInfo;
import com.kestrel.vaultkit.module.avengine.packets.VirusFeature;
import com.kestrel.vaultkit.module.avengine.packets.VirusInfo;
import com.kestrel.vaultkit.module.avengine.packets.VirusServerInfo;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.Consumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The Java codec against the C++ one (packet_peer): the same values give the same bytes, the same
 * bytes decode to the same values, and damaged bytes fail with the same class and text.
 */
class CodecAgreementTest {
  private static final Pattern STRING_DUMP = Pattern.compile("s([0-9a-f]*)");

  static TlvCodec<?> codec(String kind) {
    switch (kind) {
      case Packets.APK_KEY:
        return ApkKey.CODEC;
      case Packets.SCAN_RESULT:
        return AvScanResult.CODEC;
      case Packets.CLIENT_INFO:
        return VirusClientInfo.CODEC;
      case Packets.SERVER_INFO:
        return VirusServerInfo.CODEC;
      default:
        return VirusInfo.LIST_CODEC;
    }
  }

  /** What packet_peer answers for "decode KIND HEX", computed by the Java codec. */
  static String outcome(String kind, byte[] bytes) {
    return outcomeWith(kind, codec(kind), bytes);
  }

  private static <T> String outcomeWith(String kind, TlvCodec<T> codec, byte[] bytes) {
    try {
      T value = Packets.decode(bytes, kind, codec);
      return "ok " + Hex.of(Packets.encode(kind, codec, value)) + " " + Dump.of(value);
    } catch (PacketException e) {
      return "error " + e.getClass().getSimpleName() + " " + e.getMessage();
    }
  }

  /**
   * A C++ answer as Java strings can hold it: strings that are not UTF-8 are decoded with
   * replacement characters by Java, so both the dump and the encoded bytes are compared after the
   * same replacement; the bytes only when every string was UTF-8.
   */
  private static void assertSameOutcome(String cpp, String java, String what) {
    if (!cpp.startsWith("ok ") || !java.startsWith("ok ")) {
      assertEquals(cpp, java, what);
      return;
    }
    String[] c = cpp.split(" ");
    String[] j = java.split(" ");
    String normalised = normaliseStrings(c[2]);
    assertEquals(normalised, j[2], what + ": value");
    if (normalised.equals(c[2])) assertEquals(c[1], j[1], what + ": bytes");
  }

  private static String normaliseStrings(String dump) {
    Matcher m = STRING_DUMP.matcher(dump);
    StringBuffer out = new StringBuffer();
    while (m.find()) {
      String text = new String(Hex.bytes(m.group(1)), StandardCharsets.UTF_8);
      m.appendReplacement(out, "s" + Hex.of(text.getBytes(StandardCharsets.UTF_8)));
    }
    m.appendTail(out);
    return out.toString();
  }

  private static List<String[]> randomPackets() throws Exception {
    List<String[]> packets = new ArrayList<>();
    for (String line : Peer.run(List.of("random 20261224 60"))) packets.add(line.split(" "));
    assertEquals(300, packets.size());
    return packets;
  }

  @Test
  void randomStructsGiveTheSameBytesAndValuesBothWays() throws Exception {
    for (String[] p : randomPackets()) {
      String kind = p[0];
      String java = outcome(kind, Hex.bytes(p[1]));
      // The C++ bytes decode in Java to the C++ value, and Java encodes that value to the same
      // bytes.
      assertEquals("ok " + p[1] + " " + p[2], java, kind);
    }
  }

  /** Damage of every kind: truncation, flipped bits, bytes that are heads of other types. */
  private static byte[] damage(byte[] bytes, Random random) {
    int at = random.nextInt(bytes.length);
    switch (random.nextInt(5)) {
      case 0:
        return Arrays.copyOf(bytes, at);
      case 1: {
        byte[] out = bytes.clone();
        out[at] ^= (byte) (1 << random.nextInt(8));
        return out;
      }
      case 2: {
        byte[] out = bytes.clone();
        int[] heads = {0x0D, 0x09, 0x08, 0x0A, 0x0B, 0x0C, 0x0E, 0x0F, 0xF0, 0xFF, 0x07, 0x80};
        out[at] = (byte) heads[random.nextInt(heads.length)];
        return out;
      }
      case 3: {
        byte[] out = new byte[bytes.length - 1];
        System.arraycopy(bytes, 0, out, 0, at);
        System.arraycopy(bytes, at + 1, out, at, bytes.length - at - 1);
        return out;
      }
      default: {
        byte[] out = bytes.clone();
        out[at] = (byte) random.nextInt(256);
        return out;
      }
    }
  }

  @Test
  void damagedPacketsFailWithTheSameClassAndTextOrDecodeAlike() throws Exception {
    Random random = new Random(15);
    List<String> commands = new ArrayList<>();
    List<String> javaAnswers = new ArrayList<>();
    // A reader that knows the analysis fields (tags 8 and 9) skips a damaged field after tag 7
    // while looking for them, one that does not meets it at the struct end: both sides must know
    // them for their errors to agree.
    boolean analysisFields = Peer.declares(Packets.SCAN_RESULT, 8);
    for (String[] p : randomPackets()) {
      if (p[0].equals(Packets.SCAN_RESULT) && !analysisFields) continue;
      for (int i = 0; i < 8; i++) {
        byte[] damaged = damage(Hex.bytes(p[1]), random);
        commands.add("decode " + p[0] + " " + Hex.of(damaged));
        javaAnswers.add(outcome(p[0], damaged));
      }
    }
    List<String> cppAnswers = Peer.run(commands);
    assertEquals(commands.size(), cppAnswers.size());
    for (int i = 0; i < commands.size(); i++) {
      assertSameOutcome(cppAnswers.get(i), javaAnswers.get(i), commands.get(i));
    }
  }

  // ---- Every decode error, each with its class and text, in Java and in C++. ----

  private static byte[] packet(String key, byte[] value) {
    TlvOutputStream out = new TlvOutputStream();
    out.writeHead(TlvType.MAP, 0);
    out.writeInt32(1, 0);
    out.writeString(key, 0);
    out.writeBytes(value, 1);
    return out.toByteArray();
  }

  private static byte[] bytes(Consumer<TlvOutputStream> writer) {
    TlvOutputStream out = new TlvOutputStream();
    writer.accept(out);
    return out.toByteArray();
  }

  private static ApkKey sampleKey() {
    ApkKey k = new ApkKey("com.app", 5, "/data/app/base.apk", 4096);
    k.text1 = "one";
    k.text3 = "three";
    k.number7 = 7;
    return k;
  }

  /** An "ak" struct: its fields, then `tail`, then (when `end`) the struct end head. */
  private static byte[] akValue(Consumer<TlvOutputStream> tail, boolean end) {
    return bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      sampleKey().writeFields(out);
      tail.accept(out);
      if (end) out.writeHead(TlvType.STRUCT_END, 0);
    });
  }

  private static byte[] nested(int depth) {
    return akValue(out -> {
      for (int i = 0; i < depth; i++) out.writeHead(TlvType.STRUCT_BEGIN, 8);
      for (int i = 0; i < depth; i++) out.writeHead(TlvType.STRUCT_END, 0);
    }, true);
  }

  private static final class Case {
    final String name;
    final String kind;
    final byte[] bytes;
    final String expected;

    Case(String name, String kind, byte[] bytes, String expected) {
      this.name = name;
      this.kind = kind;
      this.bytes = bytes;
      this.expected = expected;
    }
  }

  private static List<Case> errorCases() {
    List<Case> cases = new ArrayList<>();
    byte[] cut = akValue(out -> {}, false);
    cases.add(new Case("struct cut before its end", "ak", packet("ak", cut),
        "error TlvDecodeException buffer overflow when peekBuf, over " + cut.length + "."));
    cases.add(new Case("unknown field of type 14", "ak",
        packet("ak", akValue(out -> out.writeHead(14, 8), true)),
        "error TlvDecodeMismatch skipField with invalid type, type value:14."));
    cases.add(new Case("skipped byte string with an int16 inner head", "ak",
        packet("ak", akValue(out -> {
          out.writeHead(TlvType.SIMPLE_LIST, 8);
          out.writeHead(TlvType.INT16, 0);
        }, true)),
        "error TlvDecodeMismatch skipField with invalid type, type value: 13, 1."));
    cases.add(new Case("ak without tag 3", "ak", packet("ak", bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeString("com.app", 0);
      out.writeString("", 1);
      out.writeString("", 2);
      out.writeInt32(5, 4);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeRequireNotExist require field not exist, tag: 3"));
    cases.add(new Case("vsi without its int8 tag 1", "vsi", packet("vsi", bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeString("t", 0);
      out.writeInt32(2, 2);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeRequireNotExist require field not exist, tag: 1."));
    cases.add(new Case("vsi int8 written as int16", "vsi", packet("vsi", bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeString("t", 0);
      out.writeInt32(300, 1);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeMismatch read 'Char' type mismatch, tag: 1, get type: 1."));
    cases.add(new Case("feature code written as int32", "vil", packet("vil", bytes(out -> {
      out.writeHead(TlvType.LIST, 0);
      out.writeInt32(1, 0);
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeInt32(1, 0);
      out.writeString("", 1);
      out.writeInt32(0, 2);
      out.writeInt32(0, 3);
      out.writeString("", 4);
      out.writeHead(TlvType.LIST, 5);
      out.writeInt32(1, 0);
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeInt32(70000, 0);
      out.writeString("x", 1);
      out.writeHead(TlvType.STRUCT_END, 0);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeMismatch read 'Short' type mismatch, tag: 0, get type: 2."));
    cases.add(new Case("versionCode written as a string", "ak", packet("ak", bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      for (int tag = 0; tag < 4; tag++) out.writeString("", tag);
      out.writeString("5", 4);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeMismatch read 'Int32' type mismatch, tag: 4, get type: 6."));
    cases.add(new Case("packageName written as an integer", "ak", packet("ak", bytes(out -> {
      out.writeHead(TlvType.STRUCT_BEGIN, 0);
      out.writeInt32(9, 0);
      out.writeHead(TlvType.STRUCT_END, 0);
    })), "error TlvDecodeMismatch read 'string' type mismatch, tag: 0, get type: 0."));
    cases.add(new Case("string longer than the limit", "ak",
        packet("ak", Hex.bytes("0a 07 06400001 61")),
        "error TlvDecodeInvalidValue invalid string size, tag: 0, size: 104857601"));
    cases.add(new Case("string with a negative length", "ak",
        packet("ak", Hex.bytes("0a 07 ffffffff")),
        "error TlvDecodeInvalidValue invalid string size, tag: 0, size: -1"));
    cases.add(new Case("string longer than the bytes left", "ak",
        packet("ak", Hex.bytes("0a 06 09 61 62")),
        "error TlvDecodeInvalidValue invalid string size, tag: 0, size: 9"));
    cases.add(new Case("value as a list of int8, negative count", "ak",
        Hex.bytes("08 0001 06 02 616b 19 00ff"),
        "error TlvDecodeInvalidValue invalid size, tag: 1, type: 9, size: -1"));
    cases.add(new Case("value byte string with an int16 inner head", "ak",
        Hex.bytes("08 0001 06 02 616b 1d 01 0000"),
        "error TlvDecodeMismatch type mismatch, tag: 1, type: 13, 1"));
    cases.add(new Case("value byte string with a negative length", "ak",
        Hex.bytes("08 0001 06 02 616b 1d 00 00ff"),
        "error TlvDecodeInvalidValue invalid size, tag: 1, type: 13, 0, size: -1"));
    cases.add(new Case("value byte string longer than the bytes left", "ak",
        Hex.bytes("08 0001 06 02 616b 1d 00 0005 0a0b"),
        "error TlvDecodeInvalidValue invalid size, tag: 1, type: 13, 0, size: 5"));
    cases.add(new Case("value written as a string", "ak",
        Hex.bytes("08 0001 06 02 616b 16 01 61"),
        "error TlvDecodeMismatch type mismatch, tag: 1, type: 6"));
    cases.add(new Case("vil value that is a struct", "vil",
        packet("vil", Hex.bytes("0a 0b")),
        "error TlvDecodeMismatch read 'vector' type mismatch, tag: 0, get type: 10."));
    cases.add(new Case("vil with a negative count", "vil", packet("vil", Hex.bytes("09 00ff")),
        "error TlvDecodeInvalidValue invalid size, tag: 0, type: 9, size: -1"));
    cases.add(new Case("vil counting more elements than bytes", "vil",
        packet("vil", Hex.bytes("09 0064 0a0b")),
        "error TlvDecodeInvalidValue invalid size, tag: 0, type: 9, size: 100"));
    cases.add(new Case("packet that is a list", "ak", Hex.bytes("09 0c"),
        "error TlvDecodeMismatch read 'map' type mismatch, tag: 0, get type: 9."));
    cases.add(new Case("packet with a negative count", "ak", Hex.bytes("08 00ff"),
        "error TlvDecodeInvalidValue invalid map, tag: 0, size: -1"));
    cases.add(new Case("ak value that is an integer", "ak", packet("ak", Hex.bytes("00 05")),
        "error TlvDecodeMismatch read 'struct' type mismatch, tag: 0, get type: 0."));
    cases.add(new Case("structs nested 64 deep inside ak", "ak", packet("ak", nested(64)),
        "error TlvDecodeInvalidValue nesting too deep, depth: 65"));
    cases.add(new Case("no bytes", "ak", new byte[0],
        "error TlvDecodeRequireNotExist require field not exist, tag: 0"));
    cases.add(new Case("packet without the key", "ak", Hex.bytes("08 0c"),
        "error PacketException UniAttribute not found key:ak"));
    return cases;
  }

  @Test
  void everyDecodeErrorHasItsClassAndTextInJavaAndInCpp() throws Exception {
    List<Case> cases = errorCases();
    List<String> commands = new ArrayList<>();
    for (Case c : cases) {
      assertEquals(c.expected, outcome(c.kind, c.bytes), c.name);
      commands.add("decode " + c.kind + " " + Hex.of(c.bytes));
    }
    List<String> cpp = Peer.run(commands);
    for (int i = 0; i < cases.size(); i++) {
      assertEquals(cases.get(i).expected, cpp.get(i), cases.get(i).name);
    }
  }

  @Test
  void nestingOf63IsReadAlikeAndTheDocumentedExamplesDecodeAlike() throws Exception {
    byte[][] packets = {
        packet("ak", nested(63)),
        Packets.encode("ak", ApkKey.CODEC, sampleKey()),
        // An "ak" value without tags 6 and 7.
        packet("ak", bytes(out -> {
          out.writeHead(TlvType.STRUCT_BEGIN, 0);
          for (int tag = 0; tag < 4; tag++) out.writeString("x", tag);
          out.writeInt32(1, 4);
          out.writeInt32(2, 5);
          out.writeHead(TlvType.STRUCT_END, 0);
        })),
        // A VirusInfo without tag 9, features with codes of every integer form.
        packet("vil", bytes(out -> {
          out.writeHead(TlvType.LIST, 0);
          out.writeInt32(1, 0);
          out.writeHead(TlvType.STRUCT_BEGIN, 0);
          out.writeInt32(3, 0);
          out.writeString("n", 1);
          out.writeInt32(0, 2);
          out.writeInt32(-1, 3);
          out.writeString("", 4);
          List<VirusFeature> features = List.of(new VirusFeature(0, "zero"),
              new VirusFeature(5, "int8"), new VirusFeature(VirusFeature.CLASS_PREFIX, "a."));
          out.writeStructList(features, 5);
          out.writeInt32(2, 6);
          out.writeHead(TlvType.STRUCT_END, 0);
        })),
    };
    String[] kinds = {"ak", "ak", "ak", "vil"};
    List<String> commands = new ArrayList<>();
    for (int i = 0; i < packets.length; i++) {
      commands.add("decode " + kinds[i] + " " + Hex.of(packets[i]));
    }
    List<String> cpp = Peer.run(commands);
    for (int i = 0; i < packets.length; i++) {
      String java = outcome(kinds[i], packets[i]);
      assertEquals(cpp.get(i), java, commands.get(i));
      assertEquals("ok", java.split(" ")[0], commands.get(i));
    }
  }
}
