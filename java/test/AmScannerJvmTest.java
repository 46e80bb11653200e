import com.kestrel.vaultkit.module.avengine.AmScanner;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Drives every native method of AmScanner in a real JVM. The first argument is the directory
 * make_java_fixtures wrote: inputs, and the exact packets each call must hand to its holder.
 */
public final class AmScannerJvmTest extends JvmChecks {
  /** No set(Object): the library must call nothing and still return its code. */
  static final class NoSetHolder {
    public void set(String v) {
      throw new AssertionError("set(String) must not be called");
    }
  }

  /** A set that throws: the exception must not come out of the native method. */
  static final class ThrowingHolder {
    int calls;

    public void set(Object v) {
      calls++;
      throw new IllegalStateException("holder refuses");
    }
  }

  private static String hex(Object value) {
    if (!(value instanceof byte[])) return String.valueOf(value);
    StringBuilder s = new StringBuilder();
    for (byte b : (byte[]) value) s.append(String.format("%02x", b));
    return s.toString();
  }

  /** The holder got exactly one byte array, equal to the expected packet file. */
  private static void checkPacket(Holder h, String expectedFile, String what) throws IOException {
    byte[] want = file(expectedFile);
    check(h.calls == 1, what + ": holder called " + h.calls + " times");
    check(h.value instanceof byte[] && Arrays.equals((byte[]) h.value, want),
        what + ": got " + hex(h.value) + ", want " + hex(want));
  }

  private static void scan(int handle, byte[] request, String expectedFile, String what)
      throws IOException {
    Holder h = new Holder();
    check(AmScanner.scanApkBytes(handle, request, h) == 0, what + ": result code");
    checkPacket(h, expectedFile, what);
  }

  /**
   * Reads the analysis status (tag 8) and reason (tag 9) of the AvScanResult in a "qsr" packet,
   * walking the tagged format as a reader that knows only those two fields would: every other
   * field is skipped by its wire type.
   */
  static final class QsrStatus {
    Integer status;  // null: tag 8 absent
    String reason;   // null: tag 9 absent
    private final byte[] b;
    private int pos;
    private int tag;
    private int type;

    QsrStatus(byte[] packet) {
      b = packet;
      head();
      check(type == 8, "qsr: packet map");
      int entries = integerField();
      for (int i = 0; i < entries; i++) {
        head();
        String key = text();
        head();
        check(type == 13, "qsr: value bytes");
        head();
        int length = integerField();
        int end = pos + length;
        if (key.equals("qsr")) readResult();
        pos = end;
      }
    }

    private void readResult() {
      head();
      check(type == 10, "qsr: struct begin");
      for (head(); type != 11; head()) {
        if (tag == 8 && (type <= 2 || type == 12)) {
          status = integer();
        } else if (tag == 9 && (type == 6 || type == 7)) {
          reason = text();
        } else {
          skip();
        }
      }
    }

    private void head() {
      int first = b[pos++] & 0xFF;
      type = first & 0x0F;
      tag = first >> 4;
      if (tag == 15) tag = b[pos++] & 0xFF;
    }

    private long number(int width) {
      int bytes = width == 0 ? 1 : width == 1 ? 2 : width == 2 ? 4 : 8;
      long v = b[pos++];
      for (int i = 1; i < bytes; i++) v = v << 8 | (b[pos++] & 0xFF);
      return v;
    }

    /** The integer whose head was just read. */
    private int integer() {
      if (type != 12) return (int) number(type);
      return 0;
    }

    private int integerField() {
      head();
      return integer();
    }

    /** The string whose head was just read. */
    private String text() {
      int length = type == 6 ? b[pos++] & 0xFF : (int) number(2);
      String s = new String(b, pos, length, java.nio.charset.StandardCharsets.ISO_8859_1);
      pos += length;
      return s;
    }

    private void skip() {
      switch (type) {
        case 0: case 1: case 2: case 3: number(type); break;
        case 4: pos += 4; break;
        case 5: pos += 8; break;
        case 6: case 7: text(); break;
        case 8: for (int n = integerField() * 2; n > 0; n--) { head(); skip(); } break;
        case 9: for (int n = integerField(); n > 0; n--) { head(); skip(); } break;
        case 10: for (head(); type != 11; head()) skip(); break;
        case 13: head(); pos += integerField(); break;
        default: break;
      }
    }
  }

  /** Scans `request` and checks the status the packet carries (null: no tag 8 at all). */
  private static void scanStatus(int handle, byte[] request, Integer status, String what) {
    Holder h = new Holder();
    check(AmScanner.scanApkBytes(handle, request, h) == 0, what + ": result code");
    check(h.calls == 1 && h.value instanceof byte[], what + ": holder got a packet");
    if (!(h.value instanceof byte[])) return;
    QsrStatus read = new QsrStatus((byte[]) h.value);
    check(java.util.Objects.equals(read.status, status),
        what + ": status " + read.status + ", want " + status);
    check((status == null) == (read.reason == null), what + ": reason " + read.reason);
  }

  /** Not analysed is never clean: each cause reaches Java as its bit, a complete scan as none. */
  private static void statuses() throws IOException {
    int handle = AmScanner.newObject(null, path("amf.db"));
    check(AmScanner.initScanner(handle) == 0, "statuses: initScanner");
    scanStatus(handle, file("ak_package.bin"), null, "complete scan");
    scanStatus(handle, file("ak_name.bin"), 1, "unreadable package");
    scanStatus(handle, file("ak_bad_dex.bin"), 2, "skipped DEX");
    scanStatus(handle, file("ak_past_count.bin"), 4, "limit reached");
    scanStatus(handle, new byte[0], 1, "empty request");
    AmScanner.deleteObject(handle);
    scanStatus(handle, file("ak_package.bin"), 1, "deleted handle");
  }

  private static void header(String db, int code, String expectedFile, String what)
      throws IOException {
    Holder h = new Holder();
    check(AmScanner.nativeLoadAmfHeaderBytes(null, db, h) == code, what + ": result code");
    checkPacket(h, expectedFile, what);
  }

  private static void updateAndHeader() throws IOException {
    String db = path("amf.db");
    check(!Files.exists(Paths.get(db)), "database absent before the update");
    check(AmScanner.nativeUpdateMalwareInfoBytes(null, db, file("vsi.bin"), file("vil.bin")) == 0,
        "update creates the database");
    header(db, 0, "vci_db.bin", "header of the updated database");
    header(path("absent.db"), -1, "vci_zero.bin", "header of a missing file");
    header(path("ten.db"), -2, "vci_zero.bin", "header of a 10-byte file");

    String fresh = path("fresh.db");
    check(AmScanner.nativeUpdateMalwareInfoBytes(null, fresh, new byte[0], file("garbage.bin"))
            == 0, "update from undecodable packets still writes a database");
    header(fresh, 0, "vci_fresh.bin", "header of the database of an empty update");
    check(AmScanner.nativeUpdateMalwareInfoBytes(null, path("no/such/dir.db"), null, null) == -1,
        "update to a path that cannot be created");
  }

  private static void scans() throws IOException {
    int handle = AmScanner.newObject(null, path("amf.db"));
    check(handle != 0, "newObject gives a handle");
    check(AmScanner.initScanner(handle) == 0, "initScanner loads the database");

    scan(handle, file("ak_package.bin"), "qsr_package.bin", "package features, priority");
    scan(handle, file("ak_name.bin"), "qsr_name.bin", "unopenable package, package name");
    scan(handle, file("ak_cert.bin"), "qsr_cert.bin", "given certificate, any case");
    scan(handle, new byte[0], "qsr_default.bin", "empty request");
    scan(handle, null, "qsr_default.bin", "null request");
    scan(handle, file("garbage.bin"), "qsr_default.bin", "garbage request");
    scan(handle, file("ak_partial.bin"), "qsr_default.bin", "request without tag 3");

    check(AmScanner.scanApkBytes(handle, file("ak_name.bin"), new NoSetHolder()) == 0,
        "holder without set(Object)");
    check(AmScanner.nativeLoadAmfHeaderBytes(null, path("amf.db"), new NoSetHolder()) == 0,
        "header read, holder without set(Object)");
    ThrowingHolder throwing = new ThrowingHolder();
    check(AmScanner.scanApkBytes(handle, file("ak_name.bin"), throwing) == 0,
        "holder whose set throws");
    check(throwing.calls == 1, "throwing holder called once");
    check(AmScanner.scanApkBytes(handle, file("ak_name.bin"), null) == 0, "null holder");

    // A second initScanner sees records added since.
    check(AmScanner.nativeUpdateMalwareInfoBytes(
            null, path("amf.db"), file("vsi.bin"), file("vil_more.bin")) == 0,
        "second update");
    scan(handle, file("ak_name.bin"), "qsr_name.bin", "old index until initScanner");
    check(AmScanner.initScanner(handle) == 0, "second initScanner");
    scan(handle, file("ak_name.bin"), "qsr_name_more.bin", "rebuilt index");

    AmScanner.deleteObject(handle);
    check(AmScanner.initScanner(handle) == -2, "initScanner of a deleted handle");
    scan(handle, file("ak_name.bin"), "qsr_no_scanner.bin", "scan of a deleted handle");
    AmScanner.deleteObject(handle);
  }

  /**
   * Packages cut short while the library reads them (the preloaded test library truncates each
   * after its k-th read): they were mapped, and the SIGBUS killed the JVM. Every scan must return
   * and hand the holder a verdict packet.
   */
  private static void cutPackages() throws IOException {
    int handle = AmScanner.newObject(null, path("amf.db"));
    check(AmScanner.initScanner(handle) == 0, "cut packages: initScanner");
    for (int k = 0; k < 16; ++k) {
      Holder h = new Holder();
      check(AmScanner.scanApkBytes(handle, file("ak_cut_" + k + ".bin"), h) == 0,
          "cut after " + k + " reads: result code");
      check(h.calls == 1 && h.value instanceof byte[], "cut after " + k + " reads: a verdict");
    }
    AmScanner.deleteObject(handle);
    int cut = 0;
    for (int k = 0; k < 16; ++k) {
      if (Files.size(Paths.get(path("package.cut-after-" + k + "-reads.apk")))
          < Files.size(Paths.get(path("package.apk")))) {
        cut++;
      }
    }
    check(cut > 0, "the preloaded library cut packages short during the scans");
  }

  /**
   * Eight threads scan with one handle while another re-initialises and a third creates and
   * deletes scanners; every scan must see the verdict of the one database.
   */
  private static void threads() throws Exception {
    int handle = AmScanner.newObject(null, path("amf.db"));
    check(AmScanner.initScanner(handle) == 0, "threads: initScanner");
    byte[] request = file("ak_package.bin");
    byte[] want = file("qsr_package.bin");
    AtomicInteger wrong = new AtomicInteger();
    AtomicBoolean stop = new AtomicBoolean();
    Thread[] scanners = new Thread[8];
    for (int t = 0; t < scanners.length; t++) {
      scanners[t] = new Thread(() -> {
        for (int i = 0; i < 40; i++) {
          Holder h = new Holder();
          if (AmScanner.scanApkBytes(handle, request, h) != 0
              || !(h.value instanceof byte[]) || !Arrays.equals((byte[]) h.value, want)) {
            wrong.incrementAndGet();
          }
        }
      });
      scanners[t].start();
    }
    Thread churn = new Thread(() -> {
      while (!stop.get()) {
        if (AmScanner.initScanner(handle) != 0) wrong.incrementAndGet();
        int other = AmScanner.newObject(null, path("amf.db"));
        AmScanner.deleteObject(other);
      }
    });
    churn.start();
    for (Thread t : scanners) t.join();
    stop.set(true);
    churn.join();
    check(wrong.get() == 0, "threads: " + wrong.get() + " wrong results");
    AmScanner.deleteObject(handle);
  }

  private static void handles() throws IOException {
    int missing = AmScanner.newObject(null, path("absent.db"));
    check(missing != 0, "newObject for a missing file");
    check(AmScanner.initScanner(missing) == -1, "initScanner of a missing file");
    scan(missing, file("ak_name.bin"), "qsr_name_none.bin", "scan after a failed load");
    AmScanner.deleteObject(missing);

    int shortFile = AmScanner.newObject("ignored", path("ten.db"));
    check(AmScanner.initScanner(shortFile) == -2, "initScanner of a 10-byte file");
    AmScanner.deleteObject(shortFile);

    int noPath = AmScanner.newObject(null, null);
    check(noPath != 0 && noPath != missing, "newObject with a null path");
    check(AmScanner.initScanner(noPath) == -1, "initScanner with a null path");
    AmScanner.deleteObject(noPath);

    AmScanner.deleteObject(0);
    AmScanner.deleteObject(0x7654321);
    check(AmScanner.initScanner(0) == -2, "initScanner of handle 0");
    scan(0x7654321, file("ak_name.bin"), "qsr_no_scanner.bin", "scan of an unknown handle");
  }

  public static void main(String[] args) throws Exception {
    useDirectory(args[0]);
    updateAndHeader();
    scans();
    cutPackages();
    handles();
    statuses();
    threads();
    finish("AmScanner JVM test passed");
  }
}
