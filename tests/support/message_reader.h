// Reads a posted message straight from the bytes of a base's files,
// independently of the library: the index entry, the header with its
// fields and data field descriptors, and the data blocks the body covers
// with their reference counts. For checking every byte a posting wrote.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

struct StoredMessage {
  // The index entry.
  uint16_t to_key = 0, from_key = 0, subject_crc = 0;
  uint32_t header_offset = 0, number = 0;
  // The header.
  uint16_t header_length = 0;
  uint32_t data_offset = 0;
  std::vector<std::pair<uint16_t, std::string>> fields;  // type and bytes, in order
  struct DataField {
    uint16_t type = 0;
    uint32_t offset = 0, length = 0;
  };
  std::vector<DataField> data_fields;
  // The body: the data blocks from data_offset that the first data field's
  // length covers (whole blocks, fill included), and their P.SDA entries.
  Bytes blocks;
  std::vector<uint16_t> block_counts;

  // The text of the first data field: its bytes after the 16-bit prefix.
  std::string text() const;
  // Whether the prefix word is 0 and every byte of the blocks after the
  // field's length is 0.
  bool prefix_and_fill_zero() const;
};

// Index entry `position` of base path `base` and what it points to. Throws
// std::runtime_error when a file is too short for what it should hold.
StoredMessage read_stored_message(const std::string& base, size_t position);

}  // namespace testing_support
