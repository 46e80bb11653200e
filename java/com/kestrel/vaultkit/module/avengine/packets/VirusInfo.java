package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * One malware record of an update; the "vil" request is a list of them ({@link #LIST_CODEC}).
 * Tags 0 to 5 are required when read, 6 to 14 optional.
 */
public final class VirusInfo implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.VirusInfo";
  public static final TlvCodec<VirusInfo> CODEC = TlvCodec.struct(VirusInfo::new);
  public static final TlvCodec<List<VirusInfo>> LIST_CODEC = TlvCodec.structList(VirusInfo::new);

  /** {@link #action}: add the record, or replace the one with its id. */
  public static final int ACTION_ADD = 1;
  /** {@link #action}: delete the record with this id. */
  public static final int ACTION_DELETE = 2;

  /** Tag 0: the record's id, reported as the verdict's virusId. */
  public int id;
  /** Tag 1. */
  public String name1 = "";
  /** Tag 2. */
  public int number2;
  /** Tag 3. */
  public byte flag3;
  /** Tag 4. */
  public String text4 = "";
  /** Tag 5: the record's features, all of which a package must show. */
  public List<VirusFeature> features = new ArrayList<>();
  /** Tag 6. */
  public int category;
  /** Tag 7. */
  public int number7;
  /** Tag 8. */
  public String text8 = "";
  /** Tag 9: {@link #ACTION_ADD} or {@link #ACTION_DELETE}. */
  public int action;
  /** Tag 10. */
  public int number10;
  /** Tag 11: with the category, decides which of several matching records is reported. */
  public int priority;
  /** Tag 12. */
  public int number12;
  /** Tag 13. */
  public String text13 = "";
  /** Tag 14. */
  public int number14;

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeInt32(id, 0);
    out.writeString(name1, 1);
    out.writeInt32(number2, 2);
    out.writeInt32(flag3, 3);
    out.writeString(text4, 4);
    out.writeStructList(features, 5);
    out.writeInt32(category, 6);
    out.writeInt32(number7, 7);
    out.writeString(text8, 8);
    out.writeInt32(action, 9);
    out.writeInt32(number10, 10);
    out.writeInt32(priority, 11);
    out.writeInt32(number12, 12);
    out.writeString(text13, 13);
    out.writeInt32(number14, 14);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    id = in.readInt32(0, TlvType.REQUIRED, id);
    name1 = in.readString(1, TlvType.REQUIRED, name1);
    number2 = in.readInt32(2, TlvType.REQUIRED, number2);
    flag3 = in.readInt8(3, TlvType.REQUIRED, flag3);
    text4 = in.readString(4, TlvType.REQUIRED, text4);
    in.readStructList(features, VirusFeature::new, 5, TlvType.REQUIRED);
    category = in.readInt32(6, TlvType.OPTIONAL, category);
    number7 = in.readInt32(7, TlvType.OPTIONAL, number7);
    text8 = in.readString(8, TlvType.OPTIONAL, text8);
    action = in.readInt32(9, TlvType.OPTIONAL, action);
    number10 = in.readInt32(10, TlvType.OPTIONAL, number10);
    priority = in.readInt32(11, TlvType.OPTIONAL, priority);
    number12 = in.readInt32(12, TlvType.OPTIONAL, number12);
    text13 = in.readString(13, TlvType.OPTIONAL, text13);
    number14 = in.readInt32(14, TlvType.OPTIONAL, number14);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof VirusInfo)) return false;
    VirusInfo v = (VirusInfo) o;
    return id == v.id && name1.equals(v.name1) && number2 == v.number2 && flag3 == v.flag3
        && text4.equals(v.text4) && features.equals(v.features) && category == v.category
        && number7 == v.number7 && text8.equals(v.text8) && action == v.action
        && number10 == v.number10 && priority == v.priority && number12 == v.number12
        && text13.equals(v.text13) && number14 == v.number14;
  }

  @Override
  public int hashCode() {
    return Objects.hash(id, name1, number2, flag3, text4, features, category, number7, text8,
        action, number10, priority, number12, text13, number14);
  }

  @Override
  @NonNull
  public String toString() {
    return "VirusInfo{id=" + id + ", action=" + action + ", category=" + category + ", priority="
        + priority + ", features=" + features + "}";
  }
}
