/*
 * Gives callers one table of qpdf C functions, whether qpdf is linked in or loaded at run time. On
 * Windows qpdfAPI hands out a constant table of linked addresses. Elsewhere its first call runs
 * openQpdf, which tries the library names in turn, looks up the symbols listed in kQpdfEntryPoints
 * and writes their addresses into the matching members. The outcome, table or error, is kept in a
 * function-local static, so callers share one table and must check for an error before using the
 * pointer.
 */
#include "platform/qpdf_api.h"

#include "platform/shared_library.h"

namespace platform {
namespace {

#ifdef _WIN32
// The library linked into the program, in the order of the record's members.
constexpr QpdfAPI kLinked{
    &qpdf_get_qpdf_version,
    &qpdf_init,
    &qpdf_cleanup,
    &qpdf_silence_errors,
    &qpdf_set_suppress_warnings,
    &qpdf_set_attempt_recovery,
    &qpdf_read_memory,
    &qpdf_has_error,
    &qpdf_get_error,
    &qpdf_get_error_full_text,
    &qpdf_get_error_code,
    &qpdf_more_warnings,
    &qpdf_next_warning,
    &qpdf_is_encrypted,
    &qpdf_get_num_pages,
    &qpdf_get_page_n,
    &qpdf_get_root,
    &qpdf_get_trailer,
    &qpdf_oh_release,
    &qpdf_oh_is_initialized,
    &qpdf_oh_is_bool,
    &qpdf_oh_get_bool_value,
    &qpdf_oh_is_name,
    &qpdf_oh_get_name,
    &qpdf_oh_is_string,
    &qpdf_oh_get_utf8_value,
    &qpdf_oh_is_array,
    &qpdf_oh_get_array_n_items,
    &qpdf_oh_get_array_item,
    &qpdf_oh_is_dictionary,
    &qpdf_oh_has_key,
    &qpdf_oh_get_key,
    &qpdf_oh_begin_dict_key_iter,
    &qpdf_oh_dict_more_keys,
    &qpdf_oh_dict_next_key,
    &qpdf_oh_get_object_id,
    &qpdf_oh_get_generation,
};
#endif

// Pairs an exported symbol name with the member that receives its address. The compiler cannot
// check the text against the member, so a wrong name shows up only when the library is loaded. A
// member added to QpdfAPI needs a row here as well as an entry in kLinked; without the row it
// keeps the null that openQpdf starts from.
constexpr EntryPoint<QpdfAPI> kQpdfEntryPoints[] = {
    {"qpdf_get_qpdf_version", fillMember<&QpdfAPI::get_qpdf_version>},
    {"qpdf_init", fillMember<&QpdfAPI::init>},
    {"qpdf_cleanup", fillMember<&QpdfAPI::cleanup>},
    {"qpdf_silence_errors", fillMember<&QpdfAPI::silence_errors>},
    {"qpdf_set_suppress_warnings", fillMember<&QpdfAPI::set_suppress_warnings>},
    {"qpdf_set_attempt_recovery", fillMember<&QpdfAPI::set_attempt_recovery>},
    {"qpdf_read_memory", fillMember<&QpdfAPI::read_memory>},
    {"qpdf_has_error", fillMember<&QpdfAPI::has_error>},
    {"qpdf_get_error", fillMember<&QpdfAPI::get_error>},
    {"qpdf_get_error_full_text", fillMember<&QpdfAPI::get_error_full_text>},
    {"qpdf_get_error_code", fillMember<&QpdfAPI::get_error_code>},
    {"qpdf_more_warnings", fillMember<&QpdfAPI::more_warnings>},
    {"qpdf_next_warning", fillMember<&QpdfAPI::next_warning>},
    {"qpdf_is_encrypted", fillMember<&QpdfAPI::is_encrypted>},
    {"qpdf_get_num_pages", fillMember<&QpdfAPI::get_num_pages>},
    {"qpdf_get_page_n", fillMember<&QpdfAPI::get_page_n>},
    {"qpdf_get_root", fillMember<&QpdfAPI::get_root>},
    {"qpdf_get_trailer", fillMember<&QpdfAPI::get_trailer>},
    {"qpdf_oh_release", fillMember<&QpdfAPI::oh_release>},
    {"qpdf_oh_is_initialized", fillMember<&QpdfAPI::oh_is_initialized>},
    {"qpdf_oh_is_bool", fillMember<&QpdfAPI::oh_is_bool>},
    {"qpdf_oh_get_bool_value", fillMember<&QpdfAPI::oh_get_bool_value>},
    {"qpdf_oh_is_name", fillMember<&QpdfAPI::oh_is_name>},
    {"qpdf_oh_get_name", fillMember<&QpdfAPI::oh_get_name>},
    {"qpdf_oh_is_string", fillMember<&QpdfAPI::oh_is_string>},
    {"qpdf_oh_get_utf8_value", fillMember<&QpdfAPI::oh_get_utf8_value>},
    {"qpdf_oh_is_array", fillMember<&QpdfAPI::oh_is_array>},
    {"qpdf_oh_get_array_n_items", fillMember<&QpdfAPI::oh_get_array_n_items>},
    {"qpdf_oh_get_array_item", fillMember<&QpdfAPI::oh_get_array_item>},
    {"qpdf_oh_is_dictionary", fillMember<&QpdfAPI::oh_is_dictionary>},
    {"qpdf_oh_has_key", fillMember<&QpdfAPI::oh_has_key>},
    {"qpdf_oh_get_key", fillMember<&QpdfAPI::oh_get_key>},
    {"qpdf_oh_begin_dict_key_iter", fillMember<&QpdfAPI::oh_begin_dict_key_iter>},
    {"qpdf_oh_dict_more_keys", fillMember<&QpdfAPI::oh_dict_more_keys>},
    {"qpdf_oh_dict_next_key", fillMember<&QpdfAPI::oh_dict_next_key>},
    {"qpdf_oh_get_object_id", fillMember<&QpdfAPI::oh_get_object_id>},
    {"qpdf_oh_get_generation", fillMember<&QpdfAPI::oh_get_generation>},
};

}  // namespace

base::Result<QpdfAPI> openQpdf(std::span<const char* const> names) {
  // Starts with null pointers; the lambda below fills it by reference from the library being
  // tried.
  QpdfAPI api{};
  base::Result<const char*> name =
      openFirst(names, "cannot load qpdf (install libqpdf29): ", [&](const SharedLibrary& lib) {
        return resolveEntryPoints<QpdfAPI>(lib, kQpdfEntryPoints, api);
      });
  // Past this check one library has supplied the whole table, so a half-filled one is not
  // returned.
  if (!name) return name.error();
  return api;
}

base::Result<const QpdfAPI*> qpdfAPI() {
#ifdef _WIN32
  return &kLinked;
#else
  // Initialised once, even when several threads call together. A failure is kept too: installing
  // the library later does not help a running process.
  static const base::Result<QpdfAPI> loaded = openQpdf(kQpdfLibraries);
  if (!loaded) return loaded.error();
  // Points into the static, so it outlives the call and the caller must not free it.
  return &*loaded;
#endif
}

}  // namespace platform
