// What a database publisher runs: `amscan key generate`, `amscan db sign`, `amscan db verify`
// and `amscan packets write`. Each returns the tool's exit status (exit_status.h), writes its
// results to `out` and one line per problem to `err`. Private keys are read from and written to
// files only, never printed. The functions keep no state.
#ifndef AMSCAN_CLI_PUBLISH_COMMANDS_H_
#define AMSCAN_CLI_PUBLISH_COMMANDS_H_

#include "crypto/signature_record.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// A new Ed25519 key pair: the private key as a PKCS#8 PEM file of mode 0600, the public key as a
// PEM file. Neither file may exist yet (a key is never overwritten). kExitClean, or kExitError.
int runKeyGenerate(const std::string& privatePath, const std::string& publicPath, std::ostream& out,
                   std::ostream& err);

// Writes "<path>.sig", the signature record (crypto/signature_record.h) of the exact bytes of the
// database at `path` with its header's data version. The database must load with `passphrase`
// (a publisher never signs what devices cannot read). kExitClean, or kExitError.
int runDbSign(const std::string& path, const std::string& keyPath, std::string_view passphrase,
              std::ostream& out, std::ostream& err);

// Checks "<path>.sig" against the bytes of `path` and the keys of the PEM (or hexadecimal raw
// key) files `trustedPaths`, and names the key. kExitClean when valid; kExitError otherwise (no
// signature file, a key file that holds no key, a signature that does not verify).
int runDbVerify(const std::string& path, const std::vector<std::string>& trustedPaths,
                std::ostream& out, std::ostream& err);

// The two packets an update server sends for the rule file `rulesPath`: the "vsi" packet
// (VirusServerInfo with the rule file's dataVersion) to `serverInfoPath` and the "vil" packet
// (the VirusInfo list) to `listPath`. With a `signKeyPath`, the "vsi" carries the update
// signature of the exact "vil" bytes (packets/packets.h). kExitClean, or kExitError.
int runPacketsWrite(const std::string& rulesPath, const std::string& serverInfoPath,
                    const std::string& listPath, const std::string& signKeyPath, std::ostream& out,
                    std::ostream& err);

// Reads the public keys of the PEM (or hexadecimal raw key) files `paths` into `trusted`, which
// then requires them. true, or false with one line on `err` naming a file that holds no key.
bool readTrustedKeyFiles(const std::vector<std::string>& paths, TrustedKeys& trusted,
                         std::ostream& err);

// Why the database at `path` is refused under `trusted`: a line naming its signature file and
// what is wrong with it, or that there is none (under trusted.signedFilesOnly); empty when the
// signature (or its absence) is not the reason.
std::string describeSignatureRefusal(const std::string& path, const TrustedKeys& trusted);

}  // namespace kiln

#endif  // AMSCAN_CLI_PUBLISH_COMMANDS_H_
