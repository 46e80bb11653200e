import com.kestrel.vaultkit.module.avengine.AmScanner;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * Signed updates and signed database files in a real JVM. The first argument is the directory
 * make_signed_fixtures wrote; the second says which library is loaded: "trusted" for a copy built
 * with the fixtures' publisher key, "none" for a library built without keys, which must take
 * every update and database exactly as before.
 */
public final class AmScannerSignedUpdateJvmTest extends JvmChecks {
  private static int update(String db, String vsi, String vil) throws IOException {
    return AmScanner.nativeUpdateMalwareInfoBytes(null, db, file(vsi), file(vil));
  }

  private static void header(String db, String expected, String what) throws IOException {
    Holder h = new Holder();
    check(AmScanner.nativeLoadAmfHeaderBytes(null, db, h) == 0, what + ": header read");
    check(h.value instanceof byte[] && Arrays.equals((byte[]) h.value, file(expected)),
        what + ": header is " + expected);
  }

  /** initScanner's result, and when it is 0 the verdict for ak_name.bin. */
  private static void scan(String db, int code, String expected, String what) throws IOException {
    int handle = AmScanner.newObject(null, db);
    check(AmScanner.initScanner(handle) == code, what + ": initScanner gives " + code);
    if (code == 0) {
      Holder h = new Holder();
      check(AmScanner.scanApkBytes(handle, file("ak_name.bin"), h) == 0, what + ": scan");
      check(h.value instanceof byte[] && Arrays.equals((byte[]) h.value, file(expected)),
          what + ": verdict is " + expected);
    }
    AmScanner.deleteObject(handle);
  }

  /** The update is refused with -2 and leaves the database byte for byte as it was. */
  private static void refused(String db, String vsi, String vil, String what) throws IOException {
    byte[] before = Files.readAllBytes(Paths.get(db));
    check(update(db, vsi, vil) == -2, what + ": refused with -2");
    check(Arrays.equals(Files.readAllBytes(Paths.get(db)), before), what + ": database unchanged");
  }

  private static void withTrustedKey() throws IOException {
    String db = path("amf.db");
    check(update(db, "vsi_base.bin", "vil_base.bin") == 0, "signed update creates the database");
    header(db, "vci_100.bin", "after the first signed update");

    refused(db, "vsi_unsigned.bin", "vil_next.bin", "unsigned update");
    refused(db, "vsi_other.bin", "vil_next.bin", "update signed by another key");
    refused(db, "vsi_next.bin", "vil_flipped.bin", "flipped byte in vil");
    refused(db, "vsi_sigflip.bin", "vil_next.bin", "flipped byte in the signature");
    refused(db, "vsi_repeat.bin", "vil_repeat.bin", "signed update repeating the data version");
    refused(db, "vsi_lower.bin", "vil_lower.bin", "signed update lowering the data version");
    byte[] before = Files.readAllBytes(Paths.get(db));
    check(AmScanner.nativeUpdateMalwareInfoBytes(null, db, null, null) == -2,
        "update without packets refused");
    check(Arrays.equals(Files.readAllBytes(Paths.get(db)), before), "null packets: unchanged");

    check(update(db, "vsi_next.bin", "vil_next.bin") == 0, "signed update of a higher version");
    header(db, "vci_101.bin", "after the second signed update");
    scan(db, 0, "qsr_14.bin", "database of two signed updates");
    refused(db, "vsi_next.bin", "vil_next.bin", "the same signed update replayed");

    scan(path("signed.db"), 0, "qsr_12.bin", "database with a valid signature");
    scan(path("forged.db"), -2, null, "forged database with the original signature");
  }

  private static void withoutKeys() throws IOException {
    String db = path("amf.db");
    check(update(db, "vsi_base.bin", "vil_base.bin") == 0, "signed update, no keys");
    check(update(db, "vsi_unsigned.bin", "vil_next.bin") == 0, "unsigned update merged");
    header(db, "vci_101.bin", "after the unsigned update");
    scan(db, 0, "qsr_14.bin", "database of the unsigned update");
    scan(path("forged.db"), 0, "qsr_12_forged.bin", "forged database, no keys to check it");
    check(update(db, "vsi_lower.bin", "vil_lower.bin") == 0, "lower version merged, no keys");
  }

  public static void main(String[] args) throws Exception {
    useDirectory(args[0]);
    if (args[1].equals("trusted")) {
      withTrustedKey();
    } else {
      withoutKeys();
    }
    finish("AmScanner signed-update JVM test (" + args[1] + ") passed");
  }
}
