#pragma once

#include <qpdf/qpdf-c.h>

#include <span>

#include "base/error.h"

namespace platform {

// The entry points of qpdf's C API that the local reading of a PDF needs. On Linux the library
// is loaded when the first PDF is read (Debian's libqpdf.so.29), so a run that reads none
// (help, version, a tool session that only lists tools) never maps it and the libraries it
// pulls in; the Windows program has qpdf linked in.
struct QpdfAPI {
  decltype(&qpdf_get_qpdf_version) get_qpdf_version;
  decltype(&qpdf_init) init;
  decltype(&qpdf_cleanup) cleanup;
  decltype(&qpdf_silence_errors) silence_errors;
  decltype(&qpdf_set_suppress_warnings) set_suppress_warnings;
  decltype(&qpdf_set_attempt_recovery) set_attempt_recovery;
  decltype(&qpdf_read_memory) read_memory;
  decltype(&qpdf_has_error) has_error;
  decltype(&qpdf_get_error) get_error;
  decltype(&qpdf_get_error_full_text) get_error_full_text;
  decltype(&qpdf_get_error_code) get_error_code;
  decltype(&qpdf_more_warnings) more_warnings;
  decltype(&qpdf_next_warning) next_warning;
  decltype(&qpdf_is_encrypted) is_encrypted;
  decltype(&qpdf_get_num_pages) get_num_pages;
  decltype(&qpdf_get_page_n) get_page_n;
  decltype(&qpdf_get_root) get_root;
  decltype(&qpdf_get_trailer) get_trailer;
  decltype(&qpdf_oh_release) oh_release;
  decltype(&qpdf_oh_is_initialized) oh_is_initialized;
  decltype(&qpdf_oh_is_bool) oh_is_bool;
  decltype(&qpdf_oh_get_bool_value) oh_get_bool_value;
  decltype(&qpdf_oh_is_name) oh_is_name;
  decltype(&qpdf_oh_get_name) oh_get_name;
  decltype(&qpdf_oh_is_string) oh_is_string;
  decltype(&qpdf_oh_get_utf8_value) oh_get_utf8_value;
  decltype(&qpdf_oh_is_array) oh_is_array;
  decltype(&qpdf_oh_get_array_n_items) oh_get_array_n_items;
  decltype(&qpdf_oh_get_array_item) oh_get_array_item;
  decltype(&qpdf_oh_is_dictionary) oh_is_dictionary;
  decltype(&qpdf_oh_has_key) oh_has_key;
  decltype(&qpdf_oh_get_key) oh_get_key;
  decltype(&qpdf_oh_begin_dict_key_iter) oh_begin_dict_key_iter;
  decltype(&qpdf_oh_dict_more_keys) oh_dict_more_keys;
  decltype(&qpdf_oh_dict_next_key) oh_dict_next_key;
  decltype(&qpdf_oh_get_object_id) oh_get_object_id;
  decltype(&qpdf_oh_get_generation) oh_get_generation;
};

// The names qpdf is loaded by on Linux: qpdf 11's, of Debian's package libqpdf29.
inline constexpr const char* kQpdfLibraries[] = {"libqpdf.so.29"};

// The entry points of the first of the named libraries that loads and has them all; the
// library stays mapped for the process. Fails with "cannot load qpdf (install libqpdf29): "
// and each library's reason, separated by "; ": the loader's message, or "NAME lacks a
// function this program needs".
base::Result<QpdfAPI> openQpdf(std::span<const char* const> names);

// qpdf, loaded on first use and the same on every call; fails with openQpdf's message. The
// Windows program calls the linked functions and never fails here.
base::Result<const QpdfAPI*> qpdfAPI();

}  // namespace platform
