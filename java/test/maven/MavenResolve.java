import java.io.File;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.apache.maven.repository.internal.MavenRepositorySystemUtils;
import org.apache.maven.wagon.Wagon;
import org.apache.maven.wagon.providers.file.FileWagon;
import org.eclipse.aether.DefaultRepositorySystemSession;
import org.eclipse.aether.RepositorySystem;
import org.eclipse.aether.artifact.Artifact;
import org.eclipse.aether.artifact.DefaultArtifact;
import org.eclipse.aether.connector.basic.BasicRepositoryConnectorFactory;
import org.eclipse.aether.impl.DefaultServiceLocator;
import org.eclipse.aether.repository.LocalRepository;
import org.eclipse.aether.repository.RemoteRepository;
import org.eclipse.aether.repository.RepositoryPolicy;
import org.eclipse.aether.resolution.ArtifactDescriptorRequest;
import org.eclipse.aether.resolution.ArtifactDescriptorResult;
import org.eclipse.aether.resolution.ArtifactRequest;
import org.eclipse.aether.resolution.ArtifactResolutionException;
import org.eclipse.aether.resolution.ArtifactResult;
import org.eclipse.aether.resolution.VersionRangeRequest;
import org.eclipse.aether.resolution.VersionRangeResult;
import org.eclipse.aether.spi.connector.RepositoryConnectorFactory;
import org.eclipse.aether.spi.connector.transport.TransporterFactory;
import org.eclipse.aether.transport.wagon.WagonProvider;
import org.eclipse.aether.transport.wagon.WagonTransporterFactory;

/**
 * Usage: java -cp MAVEN_LIB/* MavenResolve.java REPOSITORY LOCAL VERSION AAR [DAMAGED]
 *
 * <p>Resolves com.kestrel.vaultkit:amscanner:aar as a Maven or Gradle build does, with the
 * resolver Maven itself runs on (Debian's maven): offline but for file: repositories, checksums
 * required to match. The versions come from maven-metadata.xml (VERSION must be the newest), the
 * descriptor from the POM, and the artifact must be the bytes of AAR. DAMAGED, a copy of the
 * repository whose checksums were altered, must be refused. Exits 1 on any failure.
 */
public final class MavenResolve {
  private static final String COORDINATES = "com.kestrel.vaultkit:amscanner:aar:";
  private static int failures;

  private static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.err.println("FAIL: " + what);
    }
  }

  private static RepositorySystem system() {
    DefaultServiceLocator locator = MavenRepositorySystemUtils.newServiceLocator();
    locator.addService(RepositoryConnectorFactory.class, BasicRepositoryConnectorFactory.class);
    locator.addService(TransporterFactory.class, WagonTransporterFactory.class);
    locator.setServices(WagonProvider.class, new WagonProvider() {
      @Override
      public Wagon lookup(String roleHint) {
        return "file".equals(roleHint) ? new FileWagon() : null;
      }

      @Override
      public void release(Wagon wagon) {}
    });
    return locator.getService(RepositorySystem.class);
  }

  private static DefaultRepositorySystemSession session(RepositorySystem system, File local) {
    DefaultRepositorySystemSession session = MavenRepositorySystemUtils.newSession();
    session.setLocalRepositoryManager(
        system.newLocalRepositoryManager(session, new LocalRepository(local)));
    session.setOffline(true);
    session.setConfigProperty("aether.offline.protocols", "file");
    session.setChecksumPolicy(RepositoryPolicy.CHECKSUM_POLICY_FAIL);
    session.setUpdatePolicy(RepositoryPolicy.UPDATE_POLICY_ALWAYS);
    return session;
  }

  private static List<RemoteRepository> repository(File dir) {
    return Collections.singletonList(
        new RemoteRepository.Builder("amscanner", "default", dir.toURI().toString()).build());
  }

  public static void main(String[] args) throws Exception {
    RepositorySystem system = system();
    DefaultRepositorySystemSession session = session(system, new File(args[1]));
    List<RemoteRepository> repos = repository(new File(args[0]));
    String version = args[2];

    VersionRangeResult range = system.resolveVersionRange(session,
        new VersionRangeRequest(new DefaultArtifact(COORDINATES + "[0,)"), repos, null));
    check(range.getHighestVersion() != null
            && range.getHighestVersion().toString().equals(version),
        "maven-metadata.xml lists " + range.getVersions() + ", newest not " + version);

    Artifact aar = new DefaultArtifact(COORDINATES + version);
    ArtifactDescriptorResult descriptor = system.readArtifactDescriptor(
        session, new ArtifactDescriptorRequest(aar, repos, null));
    check(descriptor.getExceptions().isEmpty(), "the POM: " + descriptor.getExceptions());
    check(descriptor.getDependencies().isEmpty(), "dependencies " + descriptor.getDependencies());

    ArtifactResult result = system.resolveArtifact(session, new ArtifactRequest(aar, repos, null));
    File got = result.getArtifact().getFile();
    byte[] want = Files.readAllBytes(new File(args[3]).toPath());
    check(Arrays.equals(Files.readAllBytes(got.toPath()), want), "resolved " + got + " is not "
        + args[3]);

    if (args.length > 4) {
      DefaultRepositorySystemSession fresh = session(system, new File(args[1], "fresh"));
      try {
        List<RemoteRepository> damaged = repository(new File(args[4]));
        system.resolveArtifact(fresh, new ArtifactRequest(aar, damaged, null));
        check(false, "an artifact whose checksums do not match was resolved");
      } catch (ArtifactResolutionException expected) {
        check(String.valueOf(expected.getMessage()).contains("Checksum"),
            "refused for another reason: " + expected.getMessage());
      }
    }
    if (failures != 0) System.exit(1);
    System.out.println("Maven's resolver takes " + COORDINATES + version + " from the repository");
  }
}
