#include "export/score/compressed_musicxml.h"

#include <zip.h>

#include <ctime>
#include <memory>

namespace {

// Every entry carries this time (the first of 2000), so that the archive of one score is always
// the same bytes.
constexpr time_t ENTRY_TIME = 946684800;
constexpr const char* MIMETYPE = "application/vnd.recordare.musicxml";
constexpr const char* SCORE_NAME = "score.musicxml";
constexpr const char* CONTAINER =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container>\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"score.musicxml\" "
    "media-type=\"application/vnd.recordare.musicxml+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

Failure Problem(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return {text};
}

// Adds `content` (which must outlive the archive's closing) under `name`.
bool Add(zip_t* archive, const char* name, const std::string& content, bool stored) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (source == nullptr) {
    return false;
  }
  const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  return zip_set_file_compression(archive, entry, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0 &&
         zip_file_set_mtime(archive, entry, ENTRY_TIME, 0) == 0;
}

}  // namespace

Result<std::string> BuildCompressedMusicXml(const std::string& musicXml) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is made in memory: a buffer source that the closing archive fills.
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    return Problem(&error);
  }
  zip_t* zip = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    return Problem(&error);
  }
  zip_source_keep(buffer.get());  // the archive lets go of it on closing; we read it after (a
                                  // reference count, which cannot fail)
  const std::string mimetype = MIMETYPE;
  const std::string container = CONTAINER;
  if (!Add(zip, "mimetype", mimetype, true) ||
      !Add(zip, "META-INF/container.xml", container, false) ||
      !Add(zip, SCORE_NAME, musicXml, false) || zip_close(zip) != 0) {
    std::string problem = zip_strerror(zip);
    zip_discard(zip);
    return Failure{problem};
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    return Failure{zip_error_strerror(zip_source_error(buffer.get()))};
  }
  std::string archive(stat.size, '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), archive.data(), stat.size);
  // A source in memory has nothing to flush on closing: what was read is what counts.
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return Failure{"cannot read the archive back"};
  }
  return archive;
}
