import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Usage: java PlatformJar.java CT_SYM OUT_JAR
 *
 * <p>Writes the Java 8 platform as the JDK's javac sees it for {@code --release 8} (the class
 * signatures of lib/ct.sym) as a jar of class files, for a shrinker that must know the library
 * classes an app extends and calls but reads no class file newer than its own. ct.sym keeps each
 * signature under a directory named by the releases that share it ("87/java.base/java/lang/
 * Object.sig" serves releases 8 and 7); the signatures are class files without code, whose
 * version is set here to 52 (Java 8).
 */
public final class PlatformJar {
  private static final String RELEASE = "8";
  private static final int JAVA_8_MAJOR = 52;

  public static void main(String[] args) throws IOException {
    Set<String> written = new HashSet<>();
    try (ZipFile ct = new ZipFile(args[0]);
        ZipOutputStream out = new ZipOutputStream(new FileOutputStream(args[1]))) {
      Enumeration<? extends ZipEntry> entries = ct.entries();
      while (entries.hasMoreElements()) {
        ZipEntry entry = entries.nextElement();
        String[] parts = entry.getName().split("/", 3);
        if (parts.length < 3 || !parts[0].contains(RELEASE) || !parts[2].endsWith(".sig")) continue;
        String name = parts[2].substring(0, parts[2].length() - ".sig".length()) + ".class";
        if (name.endsWith("module-info.class") || !written.add(name)) continue;
        byte[] bytes;
        try (InputStream in = ct.getInputStream(entry)) {
          bytes = in.readAllBytes();
        }
        bytes[6] = (byte) (JAVA_8_MAJOR >> 8);
        bytes[7] = (byte) JAVA_8_MAJOR;
        out.putNextEntry(new ZipEntry(name));
        out.write(bytes);
        out.closeEntry();
      }
    }
    if (written.isEmpty()) throw new IOException("no release " + RELEASE + " in " + args[0]);
  }
}
