/* What a Kavix plugin library exports by name for the host that dlopens it. */
#pragma once
/*
 * Required: the five entry points below, plain functions with C linkage.
 *
 * Optional: KavixPluginExtras, which a host looks up with dlsym after dlopen.
 * A plugin without it loads and runs all the same (its link is "unknown" to
 * the host); a host that does not look for it loses nothing. Only plain C
 * types cross: texts go into buffers that the caller provides, and the
 * plugin object is the PluginBase pointer its factory made, passed as void*.
 *
 * The plugin calls nothing of the host beyond the documented SDK surface:
 * kvx::registerPlugin, kvx::unregisterPlugin, kvx::configInstance,
 * kvx::logName, makeJsonDefault, kvx::WebApiBasic::apiRegist,
 * kvx::MqttClient::Subscribe and PublishMessage, and kvx::ThreadPool (the
 * four-integer constructor, start, the destructor). A ThreadPool is held by
 * value, so it must be as large as the SDK's declaration says.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The plugin's GUID text; the same pointer on every call, valid while the library is loaded. */
const char* PluginGuid(void);
/* Registers the plugin's factory with kvx::registerPlugin under the GUID. */
void PluginLoad(void);
/* The plugin's name text. */
const char* PluginName(void);
/* The plugin's type code. */
int PluginType(void);
/* Removes the registration (kvx::unregisterPlugin with the GUID). */
void PluginUnLoad(void);

typedef const char* (*KvxPluginGuidFunction)(void);
typedef void (*KvxPluginLoadFunction)(void);
typedef const char* (*KvxPluginNameFunction)(void);
typedef int (*KvxPluginTypeFunction)(void);
typedef void (*KvxPluginUnLoadFunction)(void);

/* ---- Optional extras, version 1 ---- */

#define KVX_PLUGIN_EXTRAS_SYMBOL "KavixPluginExtras"
#define KVX_PLUGIN_EXTRAS_VERSION 1u

/* Returned by the functions below for an object that this library did not make. */
#define KVX_PLUGIN_NOT_MINE (-1)

/*
 * Called on one of the plugin's threads on each change of an object's link,
 * with the link status as JSON (the form of linkStatus below, not
 * NUL-terminated; valid during the call only). It must return promptly and
 * must not call into the plugin.
 */
typedef void (*KvxLinkStatusCallback)(void* context, const char* statusJson, size_t length);

/*
 * Texts written into a caller's buffer follow snprintf: the result is the
 * full length of the text (without the NUL); at most capacity - 1 bytes and
 * a NUL are written (nothing when capacity is 0). A result >= capacity means
 * the text was cut: call again with a larger buffer.
 *
 * Every function may be called from any thread, several at once, while the
 * object lives (from the factory's return to its destruction), and never
 * waits for the plugin's service.
 */
typedef struct KvxPluginExtras {
  uint32_t version; /* KVX_PLUGIN_EXTRAS_VERSION of the plugin; later versions only add members at the end */
  uint32_t size;    /* sizeof(KvxPluginExtras) of the plugin: members beyond it are absent */

  /*
   * The object's link to its service as one JSON object:
   * {"address":"127.0.0.1","last_error":"","pending_calls":0,"port":9527,
   *  "reconnections":0,"since_unix_ms":0,"started":false,"up":false}
   * since_unix_ms: when the link last went up or down, 0 before the first start.
   */
  int64_t (*linkStatus)(void* object, char* buffer, size_t capacity);

  /*
   * Sets (or, with a null callback, removes) the object's link callback.
   * Returns 0, or KVX_PLUGIN_NOT_MINE. Set it before start(); after
   * removal a call already under way may still finish.
   */
  int (*setLinkCallback)(void* object, KvxLinkStatusCallback callback, void* context);

  /*
   * pushMessage for a host that refuses what does not fit itself (HTTP 503):
   * 1 queued, 0 no room (nothing queued, nothing answered), or
   * KVX_PLUGIN_NOT_MINE. Never waits.
   */
  int (*tryPushMessage)(void* object, const char* message, size_t length);

  /*
   * The library's series in the Prometheus text format (0.0.4), complete
   * families with their HELP and TYPE lines, to be appended to the host's own.
   */
  int64_t (*metricsText)(char* buffer, size_t capacity);
} KvxPluginExtras;

/*
 * The extras for a host that knows `hostVersion`, or null when the plugin
 * cannot serve it. The table is the library's, valid while it stays loaded.
 */
const KvxPluginExtras* KavixPluginExtras(uint32_t hostVersion);
typedef const KvxPluginExtras* (*KvxPluginExtrasFunction)(uint32_t hostVersion);

#ifdef __cplusplus
} /* extern "C" */
#endif
