package com.kestrel.vaultkit.module.avengine.codec;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.kestrel.vaultkit.module.avengine.packets.ApkKey;
import com.kestrel.vaultkit.module.avengine.packets.AvScanResult;
import com.kestrel.vaultkit.module.avengine.packets.Packets;
import com.kestrel.vaultkit.module.avengine.packets.VirusClientInfo;
import com.kestrel.vaultkit.module.avengine.packets.VirusServerInfo;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;

/** The bytes and errors of the tagged format's documented examples, in the Java codec alone. */
class TlvFormatTest {
  private static byte[] hex(String text) {
    String digits = text.replace(" ", "");
    byte[] out = new byte[digits.length() / 2];
    for (int i = 0; i < out.length; i++) {
      out[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
    }
    return out;
  }

  private static byte[] written(Consumer<TlvOutputStream> writer) {
    TlvOutputStream out = new TlvOutputStream();
    writer.accept(out);
    return out.toByteArray();
  }

  @Test
  void headsAndIntegersTakeTheirDocumentedBytes() {
    Object[][] cases = {
        {written(o -> o.writeHead(TlvType.DOUBLE, 14)), "e5"},
        {written(o -> o.writeHead(TlvType.DOUBLE, 15)), "f5 0f"},
        {written(o -> o.writeInt32(0, 3)), "3c"},
        {written(o -> o.writeInt32(1, 0)), "00 01"},
        {written(o -> o.writeInt32(-129, 1)), "11 ff 7f"},
        {written(o -> o.writeInt32(40000, 0)), "02 00 00 9c 40"},
        {written(o -> o.writeInt32(Integer.MIN_VALUE, 200)), "f2 c8 80 00 00 00"},
        {written(o -> o.writeBytes(new byte[0], 1)), "1d 00 0c"},
        {written(o -> o.writeString("\u00e9", 2)), "26 02 c3 a9"},
        {new UniAttribute().encode(), "08 0c"},
    };
    for (Object[] c : cases) assertArrayEquals(hex((String) c[1]), (byte[]) c[0], (String) c[1]);
  }

  @Test
  void stringsOf255BytesTakeTheShortFormAndOf256TheLong() {
    assertEquals(6, written(o -> o.writeString("a".repeat(255), 0))[0]);
    byte[] longForm = written(o -> o.writeString("a".repeat(256), 0));
    assertArrayEquals(hex("07 00 00 01 00"), java.util.Arrays.copyOf(longForm, 5));
  }

  @Test
  void aStringAboveTheLimitIsRefusedAndNothingWritten() {
    TlvOutputStream out = new TlvOutputStream();
    String huge = "a".repeat(TlvType.MAX_STRING_SIZE + 1);
    TlvDecodeInvalidValue e =
        assertThrows(TlvDecodeInvalidValue.class, () -> out.writeString(huge, 3));
    assertEquals("invalid string size, tag: 3, size: 104857601", e.getMessage());
    assertEquals(0, out.size());
  }

  @Test
  void theBufferGrowsToTwiceTheNeededSize() {
    TlvOutputStream out = new TlvOutputStream();
    out.writeHead(TlvType.ZERO, 0);
    assertEquals(2, out.capacity());
    out.writeInt32(1, 0);
    assertEquals(6, out.capacity());
    out.reset();
    out.writeInt32(1, 0);
    assertEquals(6, out.capacity());
  }

  @Test
  void readersFollowTheDocumentedExamples() {
    TlvDecodeRequireNotExist missing = assertThrows(TlvDecodeRequireNotExist.class,
        () -> new TlvInputStream(new byte[0]).readInt32(3, TlvType.REQUIRED, 0));
    assertEquals("require field not exist, tag: 3", missing.getMessage());

    TlvInputStream zero = new TlvInputStream(hex("0c 0c 0c"));
    assertEquals(0, zero.readInt8(0, TlvType.REQUIRED, (byte) 9));
    zero.setBuffer(hex("0c"));
    assertEquals(0, zero.readInt16(0, TlvType.REQUIRED, (short) 9));
    zero.setBuffer(hex("0c"));
    assertEquals(0, zero.readInt32(0, TlvType.REQUIRED, 9));

    assertEquals(-1, new TlvInputStream(hex("00 ff")).readInt32(0, TlvType.REQUIRED, 0));
    assertEquals(-129, new TlvInputStream(hex("01 ff 7f")).readInt16(0, TlvType.REQUIRED, (short) 0));

    TlvInputStream skipping = new TlvInputStream(hex("10 01 30 02 70 03"));
    assertFalse(skipping.skipToTag(5));
    assertEquals(4, skipping.position());
    assertEquals(42, skipping.readInt32(5, TlvType.OPTIONAL, 42));
    assertEquals(3, skipping.readInt32(7, TlvType.REQUIRED, 0));

    TlvInputStream.Head head = new TlvInputStream(hex("f5 14")).readHead();
    assertEquals(5, head.type);
    assertEquals(20, head.tag);
    assertEquals(2, head.size);

    TlvDecodeInvalidValue tooLong = assertThrows(TlvDecodeInvalidValue.class,
        () -> new TlvInputStream(hex("07 06 40 00 01")).readString(0, TlvType.REQUIRED, ""));
    assertEquals("invalid string size, tag: 0, size: 104857601", tooLong.getMessage());

    TlvDecodeException cut = assertThrows(TlvDecodeException.class,
        () -> new TlvInputStream(hex("0a 00 01 10 02")).readStruct(new VirusClientInfo(), 0,
            TlvType.REQUIRED));
    assertEquals(TlvDecodeException.class, cut.getClass());
    assertEquals("buffer overflow when peekBuf, over 5.", cut.getMessage());
  }

  @Test
  void packetsKeepTheLastPutAndWriteKeysInByteOrder() {
    UniAttribute packet = new UniAttribute();
    packet.put("vil", TlvCodec.INT32, 1);
    packet.put("ak", TlvCodec.INT32, 2);
    packet.put("ak", TlvCodec.INT32, 3);
    // U+FFFD sorts after U+1F600 in UTF-16 units but before it in UTF-8 bytes.
    packet.put("\ud83d\ude00", TlvCodec.INT32, 4);
    packet.put("\ufffd", TlvCodec.INT32, 5);
    List<String> keys = new ArrayList<>(packet.simpleData().keySet());
    assertEquals(List.of("ak", "vil", "\ufffd", "\ud83d\ude00"), keys);
    UniAttribute back = new UniAttribute();
    back.decode(packet.encode());
    assertEquals(3, back.get("ak", TlvCodec.INT32));
    PacketException absent = assertThrows(PacketException.class, () -> back.get("qsr", TlvCodec.INT32));
    assertEquals("UniAttribute not found key:qsr", absent.getMessage());
  }

  @Test
  void theTypedFormNamesTypesAndReportsMismatches() {
    UniAttribute typed = new UniAttribute((short) 2);
    ApkKey key = new ApkKey("com.app", 1, "/a.apk", 2);
    typed.put("ak", ApkKey.CODEC, key);
    UniAttribute back = new UniAttribute((short) 2);
    back.decode(typed.encode());
    assertEquals(key, back.get("ak", ApkKey.CODEC));
    assertEquals(List.of("ORBIS.ApkKey"), new ArrayList<>(back.typedData().get("ak").keySet()));
    PacketException wrongType =
        assertThrows(PacketException.class, () -> back.get("ak", AvScanResult.CODEC));
    assertEquals("UniAttribute type match fail,key:ak,type:ORBIS.AvScanResult,may be:ORBIS.ApkKey",
        wrongType.getMessage());
    PacketException noKey =
        assertThrows(PacketException.class, () -> back.get("vsi", VirusServerInfo.CODEC));
    assertEquals("UniAttribute not found key:vsi,type:ORBIS.VirusServerInfo", noKey.getMessage());

    TlvCodec<Integer> wildcard = new TlvCodec<Integer>("any?") {
      @Override
      public void write(TlvOutputStream out, Integer value, int tag) {
        out.writeInt32(value, tag);
      }

      @Override
      public Integer read(TlvInputStream in, int tag) {
        return in.readInt32(tag, TlvType.REQUIRED, 0);
      }
    };
    typed.put("n", wildcard, 77);
    assertEquals(77, typed.get("n", TlvCodec.INT32));
  }

  @Test
  void aVerdictOfACompleteAnalysisLeavesTagsEightAndNineOut() {
    AvScanResult complete = new AvScanResult();
    byte[] plain = Packets.encode(Packets.SCAN_RESULT, AvScanResult.CODEC, complete);
    AvScanResult partial = new AvScanResult();
    partial.analysisStatus = AvScanResult.ANALYSIS_PACKAGE_UNREADABLE;
    partial.analysisReason = "not a zip";
    byte[] marked = Packets.encode(Packets.SCAN_RESULT, AvScanResult.CODEC, partial);
    assertEquals(plain.length + 2 + 11, marked.length);
    assertEquals(partial, Packets.decode(marked, Packets.SCAN_RESULT, AvScanResult.CODEC));
    VirusServerInfo unsigned = new VirusServerInfo();
    VirusServerInfo signed = new VirusServerInfo();
    signed.updateSignature = new byte[] {1, 2, 3};
    assertEquals(Packets.encode(Packets.SERVER_INFO, VirusServerInfo.CODEC, unsigned).length + 7,
        Packets.encode(Packets.SERVER_INFO, VirusServerInfo.CODEC, signed).length);
  }
}
