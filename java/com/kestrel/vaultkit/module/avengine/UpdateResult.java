package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.NonNull;

/**
 * What {@link MalwareScanner#update} gives: the result codes of {@code
 * AmScanner.nativeUpdateMalwareInfoBytes}. After {@link #SAVED}, scanners see the new records only
 * once they are loaded again ({@link MalwareScanner#load}).
 */
public enum UpdateResult {
  /** 0: the records are merged and the database file is written. */
  SAVED(0),
  /** -1: the database file cannot be created (no such directory, no permission). */
  CANNOT_CREATE(-1),
  /**
   * -2: nothing written: the update was refused (for a library built with trusted keys: no valid
   * signature, or a data version not above the database's) or encoding or writing failed. The
   * database file is unchanged.
   */
  FAILED(-2);

  private final int code;

  UpdateResult(int code) {
    this.code = code;
  }

  public int code() {
    return code;
  }

  @NonNull
  static UpdateResult of(int code) {
    for (UpdateResult r : values()) {
      if (r.code == code) return r;
    }
    return FAILED;
  }
}
