// The native-module calls the library makes, as the platform offers them. With HOLLIN_OHOS_SDK the
// platform's own declarations are used; otherwise these stand-ins, which only the shapes the module
// relies on: opaque environment, value and call-information handles, status codes, value types,
// the property and module descriptors and the seven calls.
#pragma once

#if defined(HOLLIN_OHOS_SDK)
#include <napi/native_api.h>
#else

#include <stddef.h>
#include <stdint.h>

#define HOLLIN_OHOS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct napi_env__* napi_env;
typedef struct napi_value__* napi_value;
typedef struct napi_callback_info__* napi_callback_info;

typedef enum {
  napi_ok,
  napi_invalid_arg,
  napi_object_expected,
  napi_string_expected,
  napi_generic_failure,
} napi_status;

typedef enum {
  napi_undefined,
  napi_null,
  napi_boolean,
  napi_number,
  napi_string,
  napi_symbol,
  napi_object,
  napi_function,
  napi_external,
  napi_bigint,
} napi_valuetype;

typedef enum {
  napi_default = 0,
} napi_property_attributes;

typedef napi_value (*napi_callback)(napi_env env, napi_callback_info info);
typedef napi_value (*napi_addon_register_func)(napi_env env, napi_value exports);

typedef struct {
  const char* utf8name;
  napi_value name;
  napi_callback method;
  napi_callback getter;
  napi_callback setter;
  napi_value value;
  napi_property_attributes attributes;
  void* data;
} napi_property_descriptor;

typedef struct {
  int nm_version;
  unsigned int nm_flags;
  const char* nm_filename;
  napi_addon_register_func nm_register_func;
  const char* nm_modname;
  void* nm_priv;
} napi_module;

// A length argument meaning "up to the NUL".
#define NAPI_AUTO_LENGTH SIZE_MAX

HOLLIN_OHOS_API void napi_module_register(napi_module* mod);
HOLLIN_OHOS_API napi_status napi_define_properties(napi_env env, napi_value object,
                                                   size_t property_count,
                                                   const napi_property_descriptor* properties);
// argc: in, the room in argv; out, the number of arguments passed. Unused room is filled with
// the undefined value. this_arg and data may be null.
HOLLIN_OHOS_API napi_status napi_get_cb_info(napi_env env, napi_callback_info cbinfo, size_t* argc,
                                             napi_value* argv, napi_value* this_arg, void** data);
HOLLIN_OHOS_API napi_status napi_typeof(napi_env env, napi_value value, napi_valuetype* result);
// With buf null, *result is the text's UTF-8 length; otherwise copies at most bufsize - 1 bytes,
// adds a NUL and sets *result to the bytes copied.
HOLLIN_OHOS_API napi_status napi_get_value_string_utf8(napi_env env, napi_value value, char* buf,
                                                       size_t bufsize, size_t* result);
HOLLIN_OHOS_API napi_status napi_create_string_utf8(napi_env env, const char* str, size_t length,
                                                    napi_value* result);
HOLLIN_OHOS_API napi_status napi_get_undefined(napi_env env, napi_value* result);

#ifdef __cplusplus
}
#endif

#endif
