package com.kestrel.vaultkit.module.avengine;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs packet_peer (the C++ codec; its path in the system property amscanner.peer) over a batch
 * of command lines and returns its answer lines, one per decode command.
 */
final class Peer {
  private Peer() {}

  static List<String> run(List<String> commands) throws IOException, InterruptedException {
    Path in = Files.createTempFile("amscan-peer-in", ".txt");
    Path out = Files.createTempFile("amscan-peer-out", ".txt");
    try {
      Files.write(in, commands, StandardCharsets.UTF_8);
      Process process = new ProcessBuilder(System.getProperty("amscanner.peer"))
                            .redirectInput(in.toFile())
                            .redirectOutput(out.toFile())
                            .redirectError(ProcessBuilder.Redirect.INHERIT)
                            .start();
      if (!process.waitFor(300, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        throw new IOException("packet_peer did not finish");
      }
      assertEquals(0, process.exitValue(), "packet_peer exit status");
      return new ArrayList<>(Files.readAllLines(out, StandardCharsets.UTF_8));
    } finally {
      Files.deleteIfExists(in);
      Files.deleteIfExists(out);
    }
  }

  /**
   * Whether the native struct of packet {@code kind} declares {@code tag}: the library and
   * packet_peer are built from the same sources, so this tells which fields the library knows.
   */
  static boolean declares(String kind, int tag) throws IOException, InterruptedException {
    List<String> tags = List.of(run(List.of("tags " + kind)).get(0).split(" "));
    return tags.contains(String.valueOf(tag));
  }

  /** The fixture directory make_java_fixtures wrote (system property amscanner.fixtures). */
  static File fixture(String name) {
    return new File(System.getProperty("amscanner.fixtures"), name);
  }
}
