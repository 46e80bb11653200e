/*
 * Turns the chosen OutputFormat into a newly made formatter that the caller owns.
 */
#include "cli/output_format.h"

#include "cli/json_format.h"
#include "cli/sarif_format.h"
#include "cli/text_format.h"

namespace kiln {

std::unique_ptr<const OutputFormatter> makeOutputFormatter(OutputFormat format) {
  switch (format) {
    case OutputFormat::kText:
      return std::make_unique<TextFormatter>();
    case OutputFormat::kJson:
      return std::make_unique<JsonFormatter>();
    case OutputFormat::kSarif:
      return std::make_unique<SarifFormatter>();
  }
  // Reached only by a value that is no enumerator; text keeps the result from being null.
  return std::make_unique<TextFormatter>();
}

}  // namespace kiln
