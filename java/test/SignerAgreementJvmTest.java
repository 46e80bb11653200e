import com.kestrel.vaultkit.module.avengine.LoadResult;
import com.kestrel.vaultkit.module.avengine.MalwareScanner;
import com.kestrel.vaultkit.module.avengine.ScanVerdict;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The library and the amscan tool take the same certificate from each signed package, at the
 * same SDK: a signer whose signature verifies gives its certificate, one that does not gives
 * none. The first argument is the directory write_signer_world.sh filled. Run against the device
 * library, whose public-key checks are java.security's, it shows those agree with OpenSSL's.
 */
public final class SignerAgreementJvmTest extends JvmChecks {
  /**
   * The first value of {@code "key":} after the start of the object {@code object} in the tool's
   * JSON line: a string, an integer or null (given as "").
   */
  private static String member(String json, String object, String key) {
    int start = json.indexOf("\"" + object + "\":{");
    check(start >= 0, "tool output has no " + object + ": " + json);
    Matcher m = Pattern.compile("\"" + key + "\":(\"[^\"\\\\]*\"|-?\\d+|null)")
        .matcher(json.substring(Math.max(start, 0)));
    check(m.find(), key + " missing in " + json);
    String value = m.group(1);
    if (value.equals("null")) return "";
    return value.startsWith("\"") ? value.substring(1, value.length() - 1) : value;
  }

  public static void main(String[] args) throws IOException {
    useDirectory(args[0]);
    List<String> lines = Files.readAllLines(new File(path("variants.txt")).toPath());
    Map<Integer, MalwareScanner> scanners = new HashMap<>();
    int verified = 0;
    int unverified = 0;
    try {
      for (String line : lines) {
        String[] fields = line.split("\t");
        int sdk = Integer.parseInt(fields[1]);
        MalwareScanner scanner = scanners.get(sdk);
        if (scanner == null) {
          scanner = new MalwareScanner(path("demo.amf"), null, sdk);
          check(scanner.load() == LoadResult.LOADED, "the demo database loads");
          scanners.put(sdk, scanner);
        }
        String tool = new String(file("tool/" + fields[0] + ".json"), StandardCharsets.UTF_8);
        ScanVerdict v = scanner.scan(new File(fields[2]));
        String want = member(tool, "request", "certMd5");
        check(want.equals(v.certificateMd5()),
            fields[2] + " at SDK " + sdk + ": tool " + want + ", library " + v.certificateMd5());
        String status = member(tool, "analysis", "analysisStatus");
        check(status.equals(String.valueOf(v.analysisStatus())),
            fields[2] + " analysis: tool " + status + ", library " + v.analysisStatus());
        if (want.isEmpty()) {
          unverified++;
        } else {
          verified++;
        }
      }
    } finally {
      for (MalwareScanner s : scanners.values()) s.close();
    }
    // Agreeing on nothing cannot pass: the corpus holds both kinds.
    check(verified >= 10 && unverified >= 3,
        verified + " packages with a certificate, " + unverified + " without");
    finish("the library and amscan scan take the same certificates from " + lines.size()
        + " signed packages (" + verified + " verified, " + unverified + " not)");
  }
}
