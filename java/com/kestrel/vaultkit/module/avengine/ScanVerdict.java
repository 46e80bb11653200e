package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.packets.AvScanResult;

/**
 * The verdict of one scan: {@link Kind#DETECTED} (a malware record matched), {@link Kind#CLEAN}
 * (the whole package was analysed and no record matched) or {@link Kind#NOT_ANALYSED} (no record
 * matched, but part of the package could not be read: the package is not known to be clean). A
 * detection stays a detection even when the analysis was incomplete; {@link #analysisStatus}
 * then says what was missed.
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

  public Kind kind() {
    if (result.virusId != 0 || result.category != 0) return Kind.DETECTED;
    return result.analysisStatus == AvScanResult.ANALYSIS_COMPLETE ? Kind.CLEAN
                                                                   : Kind.NOT_ANALYSED;
  }

  public boolean isDetected() {
    return kind() == Kind.DETECTED;
  }

  /** The reported record's id; 0 unless detected. */
  public int virusId() {
    return result.virusId;
  }

  /** The reported record's category; 0 unless detected. */
  public int category() {
    return result.category;
  }

  /** The {@code AvScanResult.ANALYSIS_*} bits; 0 when the package was analysed in full. */
  public int analysisStatus() {
    return result.analysisStatus;
  }

  /** Why the analysis is incomplete, for people; empty when complete. */
  public String reason() {
    return result.analysisReason;
  }

  /** The whole "qsr" result, the reported record's texts and the request as scanned included. */
  public AvScanResult result() {
    return result;
  }

  @Override
  public String toString() {
    switch (kind()) {
      case DETECTED:
        return "detected (virus " + result.virusId + ", category " + result.category + ")";
      case CLEAN:
        return "clean";
      default:
        return "not analysed (" + result.analysisReason + ")";
    }
  }
}
