package com.kestrel.vaultkit.module.avengine.packets;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.annotation.Nullable;
import com.kestrel.vaultkit.module.avengine.codec.TlvCodec;
import com.kestrel.vaultkit.module.avengine.codec.TlvInputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvOutputStream;
import com.kestrel.vaultkit.module.avengine.codec.TlvStruct;
import com.kestrel.vaultkit.module.avengine.codec.TlvType;
import java.util.Objects;

/**
 * The verdict of one scan, the "qsr" result: the request as scanned, the fields of the reported
 * malware record (all zero and empty when no record matched), and how much of the package the
 * verdict covers.
 *
 * <p>Tags 8 and 9 are written only when not at their defaults, so the verdict of a complete
 * analysis has the same bytes as from a library that knows only tags 0 to 7; they are optional
 * when read. A verdict of no record with an {@link #analysisStatus} other than {@link
 * #ANALYSIS_COMPLETE} means "not analysed", never "clean".
 */
public final class AvScanResult implements TlvStruct {
  public static final String TYPE_NAME = "ORBIS.AvScanResult";
  public static final TlvCodec<AvScanResult> CODEC = TlvCodec.struct(AvScanResult::new);

  /** The whole package was analysed. */
  public static final int ANALYSIS_COMPLETE = 0;
  /** The package could not be opened or is not a readable zip. */
  public static final int ANALYSIS_PACKAGE_UNREADABLE = 1;
  /** A DEX image, or part of one, was not read. */
  public static final int ANALYSIS_DEX_SKIPPED = 2;
  /** A size or count limit stopped the reading. */
  public static final int ANALYSIS_LIMIT_REACHED = 4;
  /** A signature is present but could not be read. */
  public static final int ANALYSIS_SIGNATURE_UNREADABLE = 8;
  /** Memory ran out during the scan. */
  public static final int ANALYSIS_OUT_OF_MEMORY = 16;
  /** A name that matters (a DEX image, the manifest, a signature file) occurs twice. */
  public static final int ANALYSIS_DUPLICATE_ENTRIES = 32;

  /** Tag 0: the request as scanned, with {@code certMd5} filled when the scan computed it. */
  public ApkKey apkKey = new ApkKey();
  /** Tag 1: the record's category; 0 when no record matched. */
  public int category;
  /** Tag 2. */
  public String text8 = "";
  /** Tag 3. */
  public String text6 = "";
  /** Tag 4. */
  public int number4;
  /** Tag 5: the record's id; 0 when no record matched. */
  public int virusId;
  /** Tag 6. */
  public String text5 = "";
  /** Tag 7. */
  public String text10 = "";
  /** Tag 8: the {@code ANALYSIS_*} bits of what kept the verdict from covering the package. */
  public int analysisStatus = ANALYSIS_COMPLETE;
  /** Tag 9: a short text for people; empty when complete. */
  public String analysisReason = "";

  @Override
  @NonNull
  public String typeName() {
    return TYPE_NAME;
  }

  @Override
  public void writeFields(@NonNull TlvOutputStream out) {
    out.writeStruct(apkKey, 0);
    out.writeInt32(category, 1);
    out.writeString(text8, 2);
    out.writeString(text6, 3);
    out.writeInt32(number4, 4);
    out.writeInt32(virusId, 5);
    out.writeString(text5, 6);
    out.writeString(text10, 7);
    if (analysisStatus != ANALYSIS_COMPLETE) out.writeInt32(analysisStatus, 8);
    if (!analysisReason.isEmpty()) out.writeString(analysisReason, 9);
  }

  @Override
  public void readFields(@NonNull TlvInputStream in) {
    in.readStruct(apkKey, 0, TlvType.REQUIRED);
    category = in.readInt32(1, TlvType.REQUIRED, category);
    text8 = in.readString(2, TlvType.REQUIRED, text8);
    text6 = in.readString(3, TlvType.REQUIRED, text6);
    number4 = in.readInt32(4, TlvType.REQUIRED, number4);
    virusId = in.readInt32(5, TlvType.REQUIRED, virusId);
    text5 = in.readString(6, TlvType.REQUIRED, text5);
    text10 = in.readString(7, TlvType.REQUIRED, text10);
    analysisStatus = in.readInt32(8, TlvType.OPTIONAL, analysisStatus);
    analysisReason = in.readString(9, TlvType.OPTIONAL, analysisReason);
  }

  @Override
  public boolean equals(@Nullable Object o) {
    if (!(o instanceof AvScanResult)) return false;
    AvScanResult r = (AvScanResult) o;
    return apkKey.equals(r.apkKey) && category == r.category && text8.equals(r.text8)
        && text6.equals(r.text6) && number4 == r.number4 && virusId == r.virusId
        && text5.equals(r.text5) && text10.equals(r.text10)
        && analysisStatus == r.analysisStatus && analysisReason.equals(r.analysisReason);
  }

  @Override
  public int hashCode() {
    return Objects.hash(apkKey, category, text8, text6, number4, virusId, text5, text10,
        analysisStatus, analysisReason);
  }

  @Override
  @NonNull
  public String toString() {
    return "AvScanResult{virusId=" + virusId + ", category=" + category + ", text8=" + text8
        + ", text6=" + text6 + ", number4=" + number4 + ", text5=" + text5 + ", text10=" + text10
        + ", analysisStatus=" + analysisStatus + ", analysisReason=" + analysisReason
        + ", apkKey=" + apkKey + "}";
  }
}
