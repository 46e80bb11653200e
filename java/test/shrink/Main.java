package com.example.scanapp;

import com.kestrel.vaultkit.module.avengine.DatabaseHeader;
import com.kestrel.vaultkit.module.avengine.FeatureKind;
import com.kestrel.vaultkit.module.avengine.LoadResult;
import com.kestrel.vaultkit.module.avengine.MalwareRecord;
import com.kestrel.vaultkit.module.avengine.MalwareScanner;
import com.kestrel.vaultkit.module.avengine.ScanVerdict;
import com.kestrel.vaultkit.module.avengine.UpdateResult;
import java.io.File;
import java.util.Arrays;
import java.util.List;

/**
 * An app as it calls the library, for the shrink test: the only code that is kept by name is this
 * main method and what the library's consumer rules keep. Usage: Main DIR, where DIR/packages
 * holds the demo packages. Exits 1 when a call does not give what the demo database says.
 */
public final class Main {
  private static int failures;

  private static void expect(boolean ok, String what) {
    System.out.println((ok ? "ok   " : "FAIL ") + what);
    if (!ok) failures++;
  }

  public static void main(String[] args) {
    String database = new File(args[0], "app.amf").getPath();
    List<MalwareRecord> records = Arrays.asList(
        MalwareRecord.add(1001).category(3).priority(5).name("Android.Trojan.AdPayload.A")
            .label("trojan").advice("uninstall")
            .feature(FeatureKind.CLASS_PREFIX, "com.adnet.payload.")
            .feature(FeatureKind.CERT_MD5, "2E50853F26F54503F043BE6D6FA0198E"),
        MalwareRecord.add(1002).category(2).name("Android.Riskware.WallpaperUploader")
            .label("riskware").advice("update to version 10 or later")
            .feature(FeatureKind.PACKAGE_NAME, "com.vaultkit.demo.wallpaper")
            .feature(FeatureKind.APK_VERSION, "1-9"));
    expect(MalwareScanner.update(database, 20261222, records) == UpdateResult.SAVED, "update");
    DatabaseHeader header = MalwareScanner.readHeader(database);
    expect(header.status() == DatabaseHeader.Status.READ && header.dataVersion() == 20261222,
        "header " + header);

    try (MalwareScanner scanner = new MalwareScanner(database)) {
      expect(scanner.load() == LoadResult.LOADED, "load");
      File packages = new File(args[0], "packages");
      ScanVerdict flashlight = scanner.scan(new File(packages, "flashlight.apk"));
      expect(flashlight.recordId() == 1001
              && flashlight.detectionName().equals("Android.Trojan.AdPayload.A")
              && flashlight.label().equals("trojan") && flashlight.advice().equals("uninstall"),
          "flashlight.apk: " + flashlight);
      ScanVerdict notes = scanner.scan(new File(packages, "notes.apk"));
      expect(notes.kind() == ScanVerdict.Kind.CLEAN, "notes.apk: " + notes);
      ScanVerdict wallpaper = scanner.scan(new File(packages, "wallpaper.apk"));
      expect(wallpaper.recordId() == 1002 && wallpaper.category() == 2
              && wallpaper.packageName().equals("com.vaultkit.demo.wallpaper")
              && wallpaper.versionCode() == 7,
          "wallpaper.apk: " + wallpaper);
    }
    if (failures != 0) System.exit(1);
    System.out.println("the shrunk app scanned, read the header and updated");
  }
}
