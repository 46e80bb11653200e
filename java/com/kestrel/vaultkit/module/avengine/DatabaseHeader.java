package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** The header of a database file, as {@link MalwareScanner#readHeader} reads it. */
public final class DatabaseHeader {
  /** The result codes of {@code AmScanner.nativeLoadAmfHeaderBytes}. */
  public enum Status {
    /** 0: the header was read. */
    READ(0),
    /** -1: the file cannot be opened (no database yet). */
    CANNOT_OPEN(-1),
    /** -2: the file is shorter than a header, or no header packet came back. */
    FAILED(-2);

    private final int code;

    Status(int code) {
      this.code = code;
    }

    public int code() {
      return code;
    }

    @NonNull
    static Status of(int code) {
      for (Status s : values()) {
        if (s.code == code) return s;
      }
      return FAILED;
    }
  }

  private final Status status;
  private final int dataVersion;
  private final int formatVersion;

  DatabaseHeader(Status status, int dataVersion, int formatVersion) {
    this.status = status;
    this.dataVersion = dataVersion;
    this.formatVersion = formatVersion;
  }

  @NonNull
  public Status status() {
    return status;
  }

  /** The data version of the last update applied; 0 unless {@link Status#READ}. */
  public int dataVersion() {
    return dataVersion;
  }

  /** The format version of the file; 0 unless {@link Status#READ}. */
  public int formatVersion() {
    return formatVersion;
  }

  @Override
  @NonNull
  public String toString() {
    return "DatabaseHeader{" + status + ", dataVersion=" + dataVersion + ", formatVersion="
        + formatVersion + "}";
  }
}
