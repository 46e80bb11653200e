package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.Arrays;
import java.util.Objects;

/**
 * The server's description of an update, the "vsi" request. The library uses {@link
 * #dataVersion} and, when it holds trusted keys, {@link #updateSignature}; the other fields are
 * carried as the server sends them. Tags 0 to 6 are required when read; tag 7 is optional and
 * written only when not empty, so an unsigned packet keeps its bytes.
 */
public final class VirusServerInfo implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.VirusServerInfo";
  public static final TlvCodec<VirusServerInfo> CODEC = TlvCodec.struct(VirusServerInfo::new);

  /** Tag 0. */
  public String text0 = "";
  /** Tag 1. */
  public byte number1;
  /** Tag 2. */
  public int number2;
  /** Tag 3: becomes the database header's data version. */
  public int dataVersion;
  /** Tag 4. */
  public String text4 = "";
  /** Tag 5. */
  public String text5 = "";
  /** Tag 6. */
  public String text6 = "";
  /** Tag 7: the publisher's signature of the update, as the update server sends it. */
  public byte[] updateSignature = new byte[0];

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeString(text0, 0);
    out.writeInt32(number1, 1);
    out.writeInt32(number2, 2);
    out.writeInt32(dataVersion, 3);
    out.writeString(text4, 4);
    out.writeString(text5, 5);
    out.writeString(text6, 6);
    if (updateSignature.length != 0) out.writeBytes(updateSignature, 7);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    text0 = in.readString(0, TlvType.REQUIRED, text0);
    number1 = in.readInt8(1, TlvType.REQUIRED, number1);
    number2 = in.readInt32(2, TlvType.REQUIRED, number2);
    dataVersion = in.readInt32(3, TlvType.REQUIRED, dataVersion);
    text4 = in.readString(4, TlvType.REQUIRED, text4);
    text5 = in.readString(5, TlvType.REQUIRED, text5);
    text6 = in.readString(6, TlvType.REQUIRED, text6);
    updateSignature = in.readBytes(7, TlvType.OPTIONAL, updateSignature);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof VirusServerInfo)) return false;
    VirusServerInfo v = (VirusServerInfo) o;
    return text0.equals(v.text0) && number1 == v.number1 && number2 == v.number2
        && dataVersion == v.dataVersion && text4.equals(v.text4) && text5.equals(v.text5)
        && text6.equals(v.text6) && Arrays.equals(updateSignature, v.updateSignature);
  }

  @Override
  public int hashCode() {
    return Objects.hash(text0, number1, number2, dataVersion, text4, text5, text6)
        + 31 * Arrays.hashCode(updateSignature);
  }

  @Override
  @NonNull
  public String toString() {
    return "VirusServerInfo{dataVersion=" + dataVersion + ", text0=" + text0 + ", number1="
        + number1 + ", number2=" + number2 + ", text4=" + text4 + ", text5=" + text5 + ", text6="
        + text6 + ", updateSignature=" + updateSignature.length + " bytes}";
  }
}
