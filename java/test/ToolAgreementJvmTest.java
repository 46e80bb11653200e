import com.kestrel.vaultkit.module.avengine.FeatureKind;
import com.kestrel.vaultkit.module.avengine.LoadResult;
import com.kestrel.vaultkit.module.avengine.MalwareRecord;
import com.kestrel.vaultkit.module.avengine.MalwareScanner;
import com.kestrel.vaultkit.module.avengine.UpdateResult;
import com.kestrel.vaultkit.module.avengine.ScanVerdict;
import com.kestrel.vaultkit.module.avengine.packets.ApkKey;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The library's file scan and the amscan tool give one verdict for one file. The first argument
 * is the directory write_demo_world.sh filled: the demo packages, the demo database and the
 * tool's JSON verdict of each package; the second the amscan tool. A scan of a request keeps the
 * caller's name and version.
 */
public final class ToolAgreementJvmTest extends JvmChecks {
  private static final String[] PACKAGES = {"flashlight", "notes", "wallpaper"};

  /**
   * The first member {@code key} after the start of the object {@code object} in the tool's JSON
   * line: a string without escapes or an integer, which is all the demo's verdicts hold there.
   */
  private static String member(String json, String object, String key) {
    int start = json.indexOf("\"" + object + "\":{");
    check(start >= 0, "tool output has no " + object + ": " + json);
    String body = json.substring(Math.max(start, 0));
    Matcher m = Pattern.compile("\"" + key + "\":(\"[^\"\\\\]*\"|-?\\d+)").matcher(body);
    check(m.find(), object + "." + key + " missing in " + body);
    String value = m.group(1);
    return value.startsWith("\"") ? value.substring(1, value.length() - 1) : value;
  }

  private static void agree(String what, String want, Object got) {
    check(want.equals(String.valueOf(got)), what + ": tool " + want + ", library " + got);
  }

  private static void compare(String name, ScanVerdict v, String tool) {
    agree(name + " record", member(tool, "verdict", "recordId"), v.recordId());
    agree(name + " category", member(tool, "verdict", "category"), v.category());
    agree(name + " detection name", member(tool, "verdict", "name"), v.detectionName());
    agree(name + " description", member(tool, "verdict", "description"), v.description());
    agree(name + " label", member(tool, "verdict", "label"), v.label());
    agree(name + " advice", member(tool, "verdict", "advice"), v.advice());
    agree(name + " reported number", member(tool, "verdict", "reportedNumber"),
        v.reportedNumber());
    agree(name + " package name", member(tool, "request", "packageName"), v.packageName());
    agree(name + " version code", member(tool, "request", "versionCode"), v.versionCode());
    agree(name + " size", member(tool, "request", "apkSize"), v.result().apkKey.apkSize);
    agree(name + " certificate", member(tool, "request", "certMd5"), v.certificateMd5());
    agree(name + " analysis", member(tool, "analysis", "analysisStatus"), v.analysisStatus());
  }

  /** samples/demo-rules.json, record by record in the rule file's names. */
  static List<MalwareRecord> demoRules() {
    return Arrays.asList(
        MalwareRecord.add(1001).category(3).priority(5).name("Android.Trojan.AdPayload.A")
            .description("Hides an ad-fraud payload that loads from a second DEX image")
            .label("trojan").advice("uninstall")
            .feature(FeatureKind.CLASS_PREFIX, "com.adnet.payload.")
            .feature(FeatureKind.CERT_MD5, "2E50853F26F54503F043BE6D6FA0198E"),
        MalwareRecord.add(1002).category(2).name("Android.Riskware.WallpaperUploader")
            .description("Early versions upload the photo library without asking")
            .label("riskware").advice("update to version 10 or later")
            .feature(FeatureKind.PACKAGE_NAME, "com.vaultkit.demo.wallpaper")
            .feature(FeatureKind.APK_VERSION, "1-9"),
        MalwareRecord.add(1003).category(3).name("Android.Spy.SmsForward.B")
            .description("Forwards incoming text messages to a fixed number")
            .label("spyware").advice("uninstall")
            .feature(FeatureKind.CONSTANT_STRING, "content://sms/inbox")
            .feature(FeatureKind.CLASS_SUFFIX, ".SmsForwarder"));
  }

  /** What `amscan db dump --json` prints for the database at {@code path}, without white space. */
  private static String dump(String amscan, String path) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(amscan, "db", "dump", "--json", path).redirectErrorStream(true)
        .start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    check(p.waitFor() == 0, "db dump: " + out);
    return out.replaceAll("\\s", "");
  }

  /**
   * Every kind and every field of a record, written through the Java update, reads back under the
   * rule file's names: the names the tool gives the codes the library sends.
   */
  private static void everyKindAndField(String amscan) throws IOException, InterruptedException {
    String hex32 = "0123456789ABCDEF0123456789ABCDEF";
    String hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    String[] texts = {"a.b", hex32, "10", "a.", ".B", "x|*|*", "s", "1-2", "1|.A", hex64, hex64};
    MalwareRecord record = MalwareRecord.add(7).category(3).priority(4).name("five")
        .description("six").label("eight").advice("ten").reportedNumber(44).storedNumber1(11)
        .storedNumber3(33);
    StringBuilder features = new StringBuilder();
    for (FeatureKind kind : FeatureKind.values()) {
      String text = texts[kind.ordinal()];
      record.feature(kind, text);
      if (features.length() > 0) features.append(',');
      features.append("{\"kind\":\"").append(kind.ruleName()).append("\",\"text\":\"")
          .append(text).append("\"}");
      check(FeatureKind.byRuleName(kind.ruleName()) == kind, kind + " by its name");
    }
    check(MalwareScanner.update(path("kinds.amf"), 5, Arrays.asList(record)) == UpdateResult.SAVED,
        "the update of every kind is saved");
    String want = "{\"action\":\"add\",\"id\":7,\"category\":3,\"priority\":4,\"name\":\"five\","
        + "\"description\":\"six\",\"label\":\"eight\",\"advice\":\"ten\",\"reportedNumber\":44,"
        + "\"storedNumber1\":11,\"storedNumber3\":33,\"features\":[" + features + "]}";
    String got = dump(amscan, path("kinds.amf"));
    check(got.contains(want), "db dump of the Java record:\n" + got + "\nwant it to hold\n" + want);
  }

  public static void main(String[] args) throws IOException, InterruptedException {
    useDirectory(args[0]);
    everyKindAndField(args[1]);
    // The same records through the Java update give the database `amscan db create` wrote from
    // the rule file, byte for byte.
    check(MalwareScanner.update(path("java.amf"), 20261222, demoRules()) == UpdateResult.SAVED,
        "the update of the demo records is saved");
    check(Arrays.equals(file("java.amf"), file("demo.amf")),
        "the Java update of the demo records writes the database db create writes");
    try (MalwareScanner scanner = new MalwareScanner(path("demo.amf"))) {
      check(scanner.load() == LoadResult.LOADED, "the demo database loads");
      for (String name : PACKAGES) {
        String tool = new String(file("tool/" + name + ".json"), StandardCharsets.UTF_8);
        compare(name, scanner.scan(new File(path("packages/" + name + ".apk"))), tool);
      }
      // What the demo shows, so that agreeing on nothing cannot pass: the flashlight by its
      // class and certificate, the wallpaper by the name and version of its manifest.
      check(scanner.scan(new File(path("packages/flashlight.apk"))).recordId() == 1001,
          "flashlight is record 1001");
      check(scanner.scan(new File(path("packages/notes.apk"))).kind() == ScanVerdict.Kind.CLEAN,
          "notes is clean");
      ScanVerdict wallpaper = scanner.scan(new File(path("packages/wallpaper.apk")));
      check(wallpaper.recordId() == 1002 && wallpaper.label().equals("riskware"),
          "wallpaper is record 1002: " + wallpaper);

      // A request is scanned as the caller describes the package: without a name nothing on
      // the name matches; with the name of a fixed version neither.
      File file = new File(path("packages/wallpaper.apk"));
      ScanVerdict nameless = scanner.scan(new ApkKey("", 0, file.getPath(), (int) file.length()));
      check(nameless.kind() == ScanVerdict.Kind.CLEAN, "request without a name: " + nameless);
      ScanVerdict fixed = scanner.scan(
          new ApkKey("com.vaultkit.demo.wallpaper", 12, file.getPath(), (int) file.length()));
      check(fixed.kind() == ScanVerdict.Kind.CLEAN && fixed.versionCode() == 12,
          "request of version 12: " + fixed);
      ScanVerdict asInstalled = scanner.scan(
          new ApkKey("com.vaultkit.demo.wallpaper", 7, file.getPath(), (int) file.length()));
      check(asInstalled.recordId() == 1002, "request of version 7: " + asInstalled);

      // A file that is no package: not analysed, as the tool would not call it clean.
      ScanVerdict missing = scanner.scan(new File(path("packages/none.apk")));
      check(missing.kind() == ScanVerdict.Kind.NOT_ANALYSED && missing.packageName().isEmpty(),
          "missing file: " + missing);
    }
    finish("the library's file scan agrees with amscan scan on the demo packages");
  }
}
