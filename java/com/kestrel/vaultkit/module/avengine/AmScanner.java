package com.kestrel.vaultkit.module.avengine;

import com.kestrel.vaultkit.module.avengine.annotation.Nullable;

/**
 * The native malware scanner of libamscanner.so.
 *
 * <p>Create a scanner for a database file with {@link #newObject}, load it with
 * {@link #initScanner}, scan packages with {@link #scanApkBytes} (from any number of threads at
 * once) and release it with {@link #deleteObject}. Requests and results are byte arrays holding
 * one version-3 UniAttribute packet: "ak" (ApkKey) in and "qsr" (AvScanResult) out for a scan,
 * "vci" (VirusClientInfo) out for the header read, "vsi" (VirusServerInfo) and "vil" (list of
 * VirusInfo) in for an update. Results are handed to a holder: any object with a method
 * {@code void set(Object)}, which receives the result byte array (null when it could not be
 * encoded).
 *
 * <p>Most apps use {@link MalwareScanner}, which builds and reads the packets. Every call blocks
 * until the work is done (a scan reads the package file, an update rewrites the database): call
 * them on a worker thread, never on the main thread. A scanner sees the records of an update only
 * after {@link #initScanner} runs again. Keep this class, its native methods and the holder's
 * {@code set(Object)} from a minifier (consumer-rules.pro).
 *
 * <p>The library is loaded from the file named by the system property {@code amscanner.library}
 * when it is set, otherwise by {@code System.loadLibrary("amscanner")} (the app's native library
 * directory, or {@code java.library.path}).
 */
public final class AmScanner {
  static {
    String path = System.getProperty("amscanner.library");
    if (path != null && !path.isEmpty()) {
      System.load(path);
    } else {
      System.loadLibrary("amscanner");
    }
  }

  private AmScanner() {}

  /** A handle for a scanner over the database at {@code databasePath}; never 0. */
  public static native int newObject(@Nullable Object ignored, @Nullable String databasePath);

  /** Loads the database: 0, -1 the file cannot be opened, -2 other failure or unknown handle. */
  public static native int initScanner(int handle);

  /** Releases the scanner; unknown handles and 0 are ignored. */
  public static native void deleteObject(int handle);

  /**
   * Reads the database header into a "vci" packet for {@code holder}, delivered in every case: 0
   * read, -1 the file cannot be opened (both versions 0), -2 the file is shorter than a header.
   */
  public static native int nativeLoadAmfHeaderBytes(
      @Nullable Object ignored, @Nullable String databasePath, @Nullable Object holder);

  /**
   * Scans the "ak" request; the "qsr" verdict goes to {@code holder}, on every path (also when
   * the request does not decode, the handle is unknown or memory runs out). Returns 0.
   *
   * <p>The "qsr" AvScanResult holds the request as scanned (tag 0, with the certificate digest
   * the scan computed), the reported record's fields (tags 1 to 7; category 0 and empty texts
   * when no record matched) and, after them, two optional fields written only when the package
   * was not analysed in full; a reader that does not know them skips them, and a complete scan
   * gives the same bytes as before they existed:
   *
   * <ul>
   *   <li>tag 8, int32 {@code analysisStatus}: a bit mask, absent (0) when complete; 1 the
   *       package could not be opened or read, 2 a DEX image (or part of one) was skipped, 4 a
   *       size or count limit was reached, 8 a signature present could not be read, 16 memory
   *       ran out, 32 a name that matters (classes*.dex, AndroidManifest.xml, a signature file)
   *       occurs more than once in the archive, 64 the package changed, shrank or failed to read
   *       while it was scanned;
   *   <li>tag 9, string {@code analysisReason}: a short text for people saying what was missed.
   * </ul>
   *
   * <p>The request packet may hold, beside "ak", the int32 1 under "src": the package name,
   * version code and size of the request are then read from the package file it names, as the
   * {@code amscan} tool reads them (an empty name and version 0 when the manifest cannot be read),
   * and the verdict's tag 0 shows them. Without it the "ak" value is scanned as it stands.
   *
   * <p>A verdict that names no record means "clean" only when tag 8 is absent; otherwise it means
   * "not analysed". With the strict setting ({@code AMSCAN_STRICT_FORMATS=1}) tags 8 and 9 are
   * written only for memory that ran out.
   */
  public static native int scanApkBytes(
      int handle, @Nullable byte[] request, @Nullable Object holder);

  /**
   * Merges the "vsi" and "vil" update into the database file, creating it when absent: 0 saved,
   * -1 the file cannot be created, -2 refused or not written (the file is then unchanged).
   */
  public static native int nativeUpdateMalwareInfoBytes(@Nullable Object ignored,
      @Nullable String databasePath, @Nullable byte[] serverInfo, @Nullable byte[] virusList);
}
