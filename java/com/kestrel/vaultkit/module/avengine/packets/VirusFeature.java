package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.Objects;

/** One feature of an update record: its feature code and its text form. Both tags required. */
public final class VirusFeature implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.VirusFeature";
  public static final TlvCodec<VirusFeature> CODEC = TlvCodec.struct(VirusFeature::new);

  // Feature codes: the feature type (1001 to 1009) with bit 0x4000 added. Texts by code, pieces
  // separated by '|': package names; certificate MD5s in hexadecimal; package sizes; class-name
  // prefixes; class-name suffixes; "name|size|crc" of a zip entry (size "*": any); constant
  // strings ('\' escapes a '|' or a '\'); version ranges "low-high"; "minCount|suffix|...".
  public static final short PACKAGE_NAME = 17385;
  public static final short CERT_MD5 = 17386;
  public static final short APK_SIZE = 17387;
  public static final short CLASS_PREFIX = 17388;
  public static final short CLASS_SUFFIX = 17389;
  public static final short ZIP_ENTRY = 17390;
  public static final short CONSTANT_STRING = 17391;
  public static final short APK_VERSION = 17392;
  public static final short MIN_CLASS_SUFFIX = 17393;

  /** Tag 0: the feature code (int16 on the wire), one of the constants above. */
  public short code;
  /** Tag 1: the feature's text form. */
  public String text = "";

  public VirusFeature() {}

  public VirusFeature(int code, String text) {
    this.code = (short) code;
    this.text = text;
  }

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeInt32(code, 0);
    out.writeString(text, 1);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    code = in.readInt16(0, TlvType.REQUIRED, code);
    text = in.readString(1, TlvType.REQUIRED, text);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof VirusFeature)) return false;
    VirusFeature f = (VirusFeature) o;
    return code == f.code && text.equals(f.text);
  }

  @Override
  public int hashCode() {
    return Objects.hash(code, text);
  }

  @Override
  @NonNull
  public String toString() {
    return "VirusFeature{code=" + code + ", text=" + text + "}";
  }
}
