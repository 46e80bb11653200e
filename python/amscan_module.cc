// The Python module `amscan`: the public C++ API (include/amscan/) for Python programs.
//
//   scanner = amscan.Scanner("/data/av.amf")
//   result = scanner.scan("/sdcard/app.apk")
//   if result.detected: print(result.name)
//
// Keywords of Scanner(): strict_formats, trusted_keys, the limits (max_zip_entries, ...),
// target_sdk (the Android release the certificate is chosen for) and index_cache_directory.
//
// A failure raises amscan.Error (a RuntimeError) whose `code` is the Status code's name. A scan
// releases the GIL, so threads scanning with one Scanner run in parallel; reload() waits for
// the scans in progress and holds new ones back until it is done.
#include <amscan/amscan.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Never returns: it builds the Python exception, sets it as the interpreter's current error and
// throws the C++ exception that pybind11 turns back into it at the binding's edge. It creates
// Python objects throughout, so the caller must hold the GIL.
[[noreturn]] void raise(const amscan::Status& status) {
  // Looked up where the module keeps it: raising is rare, and no global is needed.
  const py::object type = py::module_::import("amscan").attr("Error");
  // Calling the class with the full status text makes that text str(error); the code name and the
  // bare message are added as attributes below.
  py::object error = type(status.toString());
  error.attr("code") = amscan::statusCodeName(status.code());
  error.attr("message") = status.message();
  // The order matters: error_already_set takes over the error that is pending when it is
  // constructed, so the indicator must be set first.
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

// Needs the GIL on a failed status, because raise() does. The methods below therefore call it only
// after the block that released the GIL has ended.
void check(const amscan::Status& status) {
  if (!status.ok()) raise(status);
}

// A Scanner with the lock that keeps reload() from overlapping scans, which the C++ API leaves
// to its caller.
class PyScanner {
 public:
  // A failed open throws from here, so no PyScanner comes to exist with a scanner that did not
  // open. The methods below rely on this and use scanner_ without a null test.
  PyScanner(const std::string& path, const amscan::Options& options) {
    // Declared outside the inner block so that the outcome outlives the released GIL and can be
    // checked once it is held again.
    amscan::Status status;
    {
      py::gil_scoped_release released;
      status = amscan::Scanner::open(path, options, &scanner_);
    }
    check(status);
  }

  void reload() {
    amscan::Status status;
    {
      py::gil_scoped_release released;
      // Taken after the GIL is released and, as the later local, dropped before the GIL is taken
      // back. Waiting here for running scans thus does not stop other Python threads, and a thread
      // that holds the GIL while waiting for this lock cannot deadlock with reload().
      std::unique_lock<std::shared_mutex> exclusive(mutex_);
      status = scanner_->reload();
    }
    check(status);
  }

  // Runs `scan` (a call on the scanner filling a result) without the GIL.
  template <class Scan>
  amscan::ScanResult run(Scan&& scan) const {
    // Local to each call, so parallel scans share the scanner but not their results. When the
    // status is a failure, check() throws and whatever was filled in is dropped.
    amscan::ScanResult result;
    amscan::Status status;
    {
      py::gil_scoped_release released;
      std::shared_lock<std::shared_mutex> shared(mutex_);
      // Runs without the GIL, so the callable must not touch Python objects. The three lambdas
      // below use only C++ values and a view prepared beforehand.
      status = scan(*scanner_, &result);
    }
    check(status);
    return result;
  }

  amscan::ScanResult scanPath(const std::string& path, bool explain) const {
    // Capturing by reference is enough, since run() calls the lambda before it returns and does
    // not keep it.
    return run([&](const amscan::Scanner& s, amscan::ScanResult* r) {
      return s.scanPath(path, amscan::ScanFlags{explain}, r);
    });
  }

  amscan::ScanResult scanDescriptor(int fd, bool explain) const {
    return run([&](const amscan::Scanner& s, amscan::ScanResult* r) {
      return s.scanDescriptor(fd, amscan::ScanFlags{explain}, r);
    });
  }

  // The bytes object is immutable and held by the caller's frame while the GIL is released.
  amscan::ScanResult scanBytes(const py::bytes& data, bool explain) const {
    // Taken while the GIL is still held, because the conversion calls into Python. It is a view,
    // so the package's bytes are not copied here.
    const std::string_view bytes = data;
    return run([&](const amscan::Scanner& s, amscan::ScanResult* r) {
      return s.scanBytes(bytes.data(), bytes.size(), amscan::ScanFlags{explain}, r);
    });
  }

  // This getter and the two after it wait for the lock with the GIL held. That ends, because
  // reload() needs no GIL until it has let go of the lock.
  std::string databasePath() const {
    std::shared_lock<std::shared_mutex> shared(mutex_);
    return scanner_->databasePath();
  }
  size_t recordCount() const {
    std::shared_lock<std::shared_mutex> shared(mutex_);
    return scanner_->recordCount();
  }
  int32_t dataVersion() const {
    std::shared_lock<std::shared_mutex> shared(mutex_);
    return scanner_->dataVersion();
  }

 private:
  std::unique_ptr<amscan::Scanner> scanner_;
  // Guards scanner_: shared for scans and getters, exclusive for reload(). It is mutable because
  // const methods lock it, and it makes PyScanner neither copyable nor movable.
  mutable std::shared_mutex mutex_;
};

// Must run with the GIL held, as it reads Python objects. Limits that are not passed keep the
// defaults of amscan::Options.
amscan::Options makeOptions(std::optional<std::string> passphrase, bool strictFormats,
                            std::vector<std::string> trustedKeys, const py::kwargs& limits) {
  amscan::Options options;
  options.passphrase = std::move(passphrase);
  options.strictFormats = strictFormats;
  options.trustedKeys = std::move(trustedKeys);
  amscan::PackageLimits& l = options.limits;
  for (const auto& [key, value] : limits) {
    const std::string name = py::str(key);
    if (name == "max_zip_entries") {
      // The cast checks the range instead of wrapping: 4294967296 does not become 0 but throws
      // pybind11's cast_error, which Python sees as a plain RuntimeError and not as amscan.Error.
      // The other integer limits behave alike.
      l.maxZipEntries = value.cast<uint32_t>();
    } else if (name == "max_directory_bytes") {
      l.maxDirectoryBytes = value.cast<uint32_t>();
    } else if (name == "max_dex_images") {
      l.maxDexImages = value.cast<uint32_t>();
    } else if (name == "max_entry_bytes") {
      l.maxEntryBytes = value.cast<uint32_t>();
    } else if (name == "max_total_bytes") {
      l.maxTotalBytes = value.cast<uint64_t>();
    } else if (name == "max_name_bytes") {
      l.maxNameBytes = value.cast<uint64_t>();
    } else if (name == "target_sdk") {
      options.targetSdk = value.cast<uint32_t>();
    } else if (name == "index_cache_directory") {
      options.indexCacheDirectory = value.cast<std::string>();
    } else {
      // py::kwargs accepts any keyword, so pybind11 itself would let a misspelt limit through;
      // without this branch the scan would silently run with the default.
      throw py::type_error("Scanner() got an unexpected keyword argument '" + name + "'");
    }
  }
  return options;
}

// None of these classes gets a constructor or a setter, so Python code can only receive and read
// them.
void bindResults(py::module_& m) {
  py::class_<amscan::AnalysisNote>(m, "AnalysisNote")
      .def_readonly("code", &amscan::AnalysisNote::code)
      .def_readonly("text", &amscan::AnalysisNote::text)
      .def_readonly("entry", &amscan::AnalysisNote::entry);
  py::class_<amscan::Signer>(m, "Signer")
      .def_readonly("scheme", &amscan::Signer::scheme)
      .def_readonly("certificate_md5", &amscan::Signer::certificateMd5)
      .def_readonly("past_signer", &amscan::Signer::pastSigner)
      .def_readonly("verified", &amscan::Signer::verified)
      .def_readonly("min_sdk", &amscan::Signer::minSdk)
      .def_readonly("max_sdk", &amscan::Signer::maxSdk);
  py::class_<amscan::Evidence>(m, "Evidence")
      .def_readonly("listed", &amscan::Evidence::listed)
      .def_readonly("found", &amscan::Evidence::found)
      .def_readonly("where", &amscan::Evidence::where);
  py::class_<amscan::FeatureEvidence>(m, "FeatureEvidence")
      .def_readonly("slot", &amscan::FeatureEvidence::slot)
      .def_readonly("type", &amscan::FeatureEvidence::type)
      .def_readonly("hits", &amscan::FeatureEvidence::hits);
  py::class_<amscan::MatchedRecord>(m, "MatchedRecord")
      .def_readonly("record_id", &amscan::MatchedRecord::recordId)
      .def_readonly("category", &amscan::MatchedRecord::category)
      .def_readonly("priority", &amscan::MatchedRecord::priority)
      .def_readonly("features", &amscan::MatchedRecord::features);
  using R = amscan::ScanResult;
  py::class_<R>(m, "ScanResult")
      .def_property_readonly("detected", &R::detected)
      .def_property_readonly("record_id", &R::recordId)
      .def_property_readonly("category", &R::category)
      .def_property_readonly("name", &R::name)
      .def_property_readonly("description", &R::description)
      .def_property_readonly("label", &R::label)
      .def_property_readonly("advice", &R::advice)
      .def_property_readonly("reported_number", &R::reportedNumber)
      .def_property_readonly("package_name", &R::packageName)
      .def_property_readonly("version_code", &R::versionCode)
      .def_property_readonly("package_size", &R::packageSize)
      .def_property_readonly("certificate_md5", &R::certificateMd5)
      .def_property_readonly("complete", &R::complete)
      .def_property_readonly("analysis_status", &R::analysisStatus)
      .def_property_readonly("analysis_reason", &R::analysisReason)
      .def_property_readonly("analysis_notes", &R::analysisNotes)
      .def_property_readonly("signers", &R::signers)
      .def_property_readonly("explanation", &R::explanation)
      .def("__repr__", [](const R& r) {
        // The flags are spelled out because std::to_string would print 1 or 0. A result reads, for
        // example, <amscan.ScanResult detected=True record_id=17 complete=False>.
        return "<amscan.ScanResult detected=" + std::string(r.detected() ? "True" : "False") +
               " record_id=" + std::to_string(r.recordId()) +
               " complete=" + (r.complete() ? "True" : "False") + ">";
      });
}

void bindScanner(py::module_& m) {
  // The path and passphrase may be positional; everything after kw_only must be named, and names
  // not declared here land in `limits` for makeOptions to sort out.
  py::class_<PyScanner>(m, "Scanner")
      .def(py::init([](const std::string& path, std::optional<std::string> passphrase,
                       bool strictFormats, std::vector<std::string> trustedKeys,
                       const py::kwargs& limits) {
             // makeOptions finishes reading the Python arguments before the constructor starts and
             // releases the GIL. The object is built on the heap in place, since it cannot be
             // moved.
             return std::make_unique<PyScanner>(
                 path,
                 makeOptions(std::move(passphrase), strictFormats, std::move(trustedKeys), limits));
           }),
           py::arg("db_path"), py::arg("passphrase") = py::none(), py::kw_only(),
           py::arg("strict_formats") = false, py::arg("trusted_keys") = std::vector<std::string>())
      .def("reload", &PyScanner::reload)
      .def("scan", &PyScanner::scanPath, py::arg("path"), py::kw_only(), py::arg("explain") = false)
      .def("scan_fd", &PyScanner::scanDescriptor, py::arg("fd"), py::kw_only(),
           py::arg("explain") = false,
           "Scans the package open as `fd` from its current offset to the end of the file; "
           "the offset is not moved.")
      .def("scan_bytes", &PyScanner::scanBytes, py::arg("data"), py::kw_only(),
           py::arg("explain") = false)
      .def_property_readonly("database_path", &PyScanner::databasePath)
      .def_property_readonly("record_count", &PyScanner::recordCount)
      .def_property_readonly("data_version", &PyScanner::dataVersion);
}

}  // namespace

PYBIND11_MODULE(amscan, m) {
  m.doc() = "Scans Android packages against an enciphered malware feature database.";
  PyObject* error = PyErr_NewException("amscan.Error", PyExc_RuntimeError, nullptr);
  // On failure PyErr_NewException has already set the Python error, which this throw carries out
  // of the import.
  if (error == nullptr) throw py::error_already_set();
  // The call returned a new reference, so it is stolen rather than borrowed; borrowing would leak
  // one count. The attribute must be named Error, the name raise() looks up.
  m.attr("Error") = py::reinterpret_steal<py::object>(error);
  for (const auto& [name, bit] : std::vector<std::pair<const char*, int32_t>>{
           {"ANALYSIS_COMPLETE", amscan::kAnalysisComplete},
           {"ANALYSIS_PACKAGE_UNREADABLE", amscan::kAnalysisPackageUnreadable},
           {"ANALYSIS_DEX_SKIPPED", amscan::kAnalysisDexSkipped},
           {"ANALYSIS_LIMIT_REACHED", amscan::kAnalysisLimitReached},
           {"ANALYSIS_SIGNATURE_UNREADABLE", amscan::kAnalysisSignatureUnreadable},
           {"ANALYSIS_OUT_OF_MEMORY", amscan::kAnalysisOutOfMemory},
           {"ANALYSIS_DUPLICATE_ENTRIES", amscan::kAnalysisDuplicateEntries}}) {
    m.attr(name) = bit;
  }
  // Results come first because pybind11 writes a method's signature when it is bound, and shows
  // the Python name of ScanResult only if that class is already registered.
  bindResults(m);
  bindScanner(m);
  m.def(
      "read_database_header",
      [](const std::string& path) {
        amscan::DatabaseHeader header;
        // A failed read raises here, so the dict is built only from a header that was read
        // successfully.
        check(amscan::readDatabaseHeader(path, &header));
        return py::dict(py::arg("format_version") = header.formatVersion,
                        py::arg("data_version") = header.dataVersion);
      },
      py::arg("path"));
}
