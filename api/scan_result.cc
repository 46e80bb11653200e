/*
 * Keeps the outcome of a scan in a separately allocated Data and gives read access to it. The
 * scanner fills that Data in place, so a result that is used again shows the newer scan.
 */
#include "amscan/scan_result.h"

#include "api/scan_result_data.h"

#include <memory>
#include <utility>

namespace amscan {

// Data is allocated at once, so the getters work before any scan and then report nothing detected
// and record 0.
ScanResult::ScanResult() : data_(std::make_unique<Data>()) {}
// Defined here because unique_ptr can destroy Data only where its full definition is known.
ScanResult::~ScanResult() = default;
ScanResult::ScanResult(const ScanResult& other) : data_(std::make_unique<Data>(*other.data_)) {}

ScanResult& ScanResult::operator=(const ScanResult& other) {
  // Copies into the Data already held, so the two results stay independent.
  if (this != &other) *data_ = *other.data_;
  return *this;
}

// Moving passes the pointer on and allocates nothing, which is why it can be noexcept.
ScanResult::ScanResult(ScanResult&& other) noexcept = default;
ScanResult& ScanResult::operator=(ScanResult&& other) noexcept = default;

bool ScanResult::detected() const { return data_->detected; }
int32_t ScanResult::recordId() const { return data_->recordId; }
int32_t ScanResult::category() const { return data_->category; }
// The strings and lists are returned by reference into Data, so a caller that outlives the result
// must copy them.
const std::string& ScanResult::name() const { return data_->name; }
const std::string& ScanResult::description() const { return data_->description; }
const std::string& ScanResult::label() const { return data_->label; }
const std::string& ScanResult::advice() const { return data_->advice; }
int32_t ScanResult::reportedNumber() const { return data_->reportedNumber; }
const std::string& ScanResult::packageName() const { return data_->packageName; }
int32_t ScanResult::versionCode() const { return data_->versionCode; }
int64_t ScanResult::packageSize() const { return data_->packageSize; }
const std::string& ScanResult::certificateMd5() const { return data_->certificateMd5; }
int32_t ScanResult::analysisStatus() const { return data_->analysisStatus; }
const std::string& ScanResult::analysisReason() const { return data_->analysisReason; }
const std::vector<AnalysisNote>& ScanResult::analysisNotes() const { return data_->analysisNotes; }
const std::vector<Signer>& ScanResult::signers() const { return data_->signers; }
const std::vector<MatchedRecord>& ScanResult::explanation() const { return data_->explanation; }

}  // namespace amscan
