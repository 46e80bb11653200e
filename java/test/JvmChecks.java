import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * What the JVM tests share: the fixture directory, a holder as an app writes one, and checks that
 * are counted rather than thrown, so that one run reports every failure. The tests extend it to
 * call these by their plain names (classes of the unnamed package cannot be imported).
 */
abstract class JvmChecks {
  /** A holder as an app writes one: it keeps the last value and counts the calls. */
  static final class Holder {
    Object value;
    int calls;

    public void set(Object v) {
      value = v;
      calls++;
    }
  }

  private static int failures;
  private static Path dir;

  JvmChecks() {}

  static void useDirectory(String path) {
    dir = Paths.get(path);
  }

  static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.err.println("FAIL: " + what);
    }
  }

  static byte[] file(String name) throws IOException {
    return Files.readAllBytes(dir.resolve(name));
  }

  static String path(String name) {
    return dir.resolve(name).toString();
  }

  /** Ends the run: status 1 when any check failed, otherwise prints `passed`. */
  static void finish(String passed) {
    if (failures != 0) {
      System.err.println(failures + " check(s) failed");
      System.exit(1);
    }
    System.out.println(passed);
  }
}
