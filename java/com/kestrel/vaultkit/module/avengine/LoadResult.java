package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/** What {@link MalwareScanner#load} gives: the result codes of {@code AmScanner.initScanner}. */
public enum LoadResult {
  /** 0: the database is loaded and its rules are in use. */
  LOADED(0),
  /** -1: the database file cannot be opened (absent, or not readable). */
  CANNOT_OPEN(-1),
  /** -2: the file is too short, damaged, refused, or the scanner is no longer known. */
  FAILED(-2);

  private final int code;

  LoadResult(int code) {
    this.code = code;
  }

  /** The native result code. */
  public int code() {
    return code;
  }

  @NonNull
  static LoadResult of(int code) {
    for (LoadResult r : values()) {
      if (r.code == code) return r;
    }
    return FAILED;
  }
}
