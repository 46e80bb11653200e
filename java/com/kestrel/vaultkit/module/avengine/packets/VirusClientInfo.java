package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.Objects;

/** The database header as the client holds it, the "vci" result of a header read. */
public final class VirusClientInfo implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.VirusClientInfo";
  public static final TlvCodec<VirusClientInfo> CODEC = TlvCodec.struct(VirusClientInfo::new);

  /** Tag 0: the data version of the database file (the last update's). */
  public int dataVersion;
  /** Tag 1: the format version of the database file. */
  public int formatVersion;

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeInt32(dataVersion, 0);
    out.writeInt32(formatVersion, 1);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    dataVersion = in.readInt32(0, TlvType.REQUIRED, dataVersion);
    formatVersion = in.readInt32(1, TlvType.REQUIRED, formatVersion);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof VirusClientInfo)) return false;
    VirusClientInfo v = (VirusClientInfo) o;
    return dataVersion == v.dataVersion && formatVersion == v.formatVersion;
  }

  @Override
  public int hashCode() {
    return Objects.hash(dataVersion, formatVersion);
  }

  @Override
  @NonNull
  public String toString() {
    return "VirusClientInfo{dataVersion=" + dataVersion + ", formatVersion=" + formatVersion + "}";
  }
}
