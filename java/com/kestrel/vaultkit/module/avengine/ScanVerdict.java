package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;
import com.kestrel.vaultkit.module.avengine.packets.AvScanResult;

/**
 * The verdict of one scan: {@link Kind#DETECTED} (a malware record matched), {@link Kind#CLEAN}
 * (the whole package was analysed and no record matched) or {@link Kind#NOT_ANALYSED} (no record
 * matched, but part of the package could not be read: the package is not known to be clean). A
 * detection stays a detection even when the analysis was incomplete; {@link #analysisStatus}
 * then says what was missed.
 *
 * <p>The reported record's fields carry the names of the rule file that wrote them ({@link
 * #detectionName}, {@link #description}, {@link #label}, {@link #advice}, {@link #recordId},
 * {@link #category}); {@link #result} holds the same in their wire names. Immutable.
 */
public final class ScanVerdict {
  public enum Kind {
    DETECTED,
    CLEAN,
    NOT_ANALYSED
  }

  private final AvScanResult result;

  ScanVerdict(AvScanResult result) {
    this.result = result;
  }

  @NonNull
  public Kind kind() {
    if (result.virusId != 0 || result.category != 0) return Kind.DETECTED;
    return result.analysisStatus == AvScanResult.ANALYSIS_COMPLETE ? Kind.CLEAN
                                                                   : Kind.NOT_ANALYSED;
  }

  public boolean isDetected() {
    return kind() == Kind.DETECTED;
  }

  /** The reported record's id; 0 unless detected. */
  public int recordId() {
    return result.virusId;
  }

  /**
   * The reported record's id; 0 unless detected.
   *
   * @deprecated the same as {@link #recordId}, under its wire name.
   */
  @Deprecated
  public int virusId() {
    return result.virusId;
  }

  /** The reported record's category (3, 2 and 7 rank in this order); 0 unless detected. */
  public int category() {
    return result.category;
  }

  /** The detection name, such as {@code "Android.Trojan.AdPayload.A"}; empty unless detected. */
  @NonNull
  public String detectionName() {
    return result.text5;
  }

  /** What the detected software does, for people; empty unless detected (or none was given). */
  @NonNull
  public String description() {
    return result.text6;
  }

  /** A short class such as {@code "trojan"} or {@code "riskware"}; empty unless detected. */
  @NonNull
  public String label() {
    return result.text8;
  }

  /** What the user should do, such as {@code "uninstall"}; empty unless detected. */
  @NonNull
  public String advice() {
    return result.text10;
  }

  /** The number the record reports with a detection; 0 unless detected (or none was given). */
  public int reportedNumber() {
    return result.number4;
  }

  /**
   * The package name the verdict was reached for: the manifest's for {@link
   * MalwareScanner#scan(java.io.File)}, the caller's for a scan of a request.
   */
  @NonNull
  public String packageName() {
    return result.apkKey.packageName;
  }

  /** The version code the verdict was reached for, taken as {@link #packageName} is. */
  public int versionCode() {
    return result.apkKey.versionCode;
  }

  /** The signing certificate's MD5 as the scan took it; empty when none was found or given. */
  @NonNull
  public String certificateMd5() {
    return result.apkKey.certMd5;
  }

  /** The {@code AvScanResult.ANALYSIS_*} bits; 0 when the package was analysed in full. */
  public int analysisStatus() {
    return result.analysisStatus;
  }

  /** Why the analysis is incomplete, for people; empty when complete. */
  @NonNull
  public String reason() {
    return result.analysisReason;
  }

  /** The whole "qsr" result, the reported record's texts and the request as scanned included. */
  @NonNull
  public AvScanResult result() {
    return result;
  }

  @Override
  @NonNull
  public String toString() {
    switch (kind()) {
      case DETECTED:
        return "detected " + result.text5 + " (record " + result.virusId + ", category "
            + result.category + ")";
      case CLEAN:
        return "clean";
      default:
        return "not analysed (" + result.analysisReason + ")";
    }
  }
}
