// Exported argument parsers of store-and-forward and OPC DA servers.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/arguments.h"

using namespace dunax;

extern "C" {

// There is no error block, so a caller cannot tell a missing argument from a command line without
// settings: both leave the record as it was.
DUNAX_API void DUNAX_MGMT_ParseSNFArguments(const DUNAX_SERVER_COMPONENT* component, const char* skip1,
                                            const char* skip2, DUNAX_SNF_SETTINGS* settings) noexcept {
    boundary::enter_plain([&] { mgmt::parse_snf_arguments(component, skip1, skip2, settings); });
}

DUNAX_API void DUNAX_MGMT_ParseOpcDaArguments(char* text, char** tcp_service, int32_t* write_flag,
                                              int32_t* snf_flag, DUNAX_OPCDA_OPTIONS* options,
                                              int32_t* infinite_flag, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturnKeep, err::GET_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // Checked here because the parser writes these four before it looks at the text.
        // tcp_service may be null, and so may text, which then yields the defaults.
        if (!write_flag || !snf_flag || !options || !infinite_flag) {
            push(b, err::MGMT_SNF_ARGS_NO_OUTPUT);
            return;
        }
        mgmt::parse_opcda_arguments(text, tcp_service, write_flag, snf_flag, options, infinite_flag, b);
    });
}

// The caller must not free the returned text; the next successful call replaces it. Null means
// failure, with the reason in the error block.
DUNAX_API char* DUNAX_MGMT_SetOpcDaArgument(const char* text, const char* option, const char* value,
                                            int32_t remove, DUNAX_ERRBLK* blk) noexcept {
    return boundary::enter(blk, boundary::kPrivate, err::GET_NO_MEMORY, static_cast<char*>(nullptr),
                           [&](DUNAX_ERRBLK* b) {
                               // Any nonzero remove counts as a removal, and value is then
                               // ignored.
                               return mgmt::set_opcda_argument(text, option, value, remove != 0, b);
                           });
}

}  // extern "C"
