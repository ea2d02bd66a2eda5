/* Embedding the node from C: start it, follow its status until it is ready (or needs a login),
 * read its log, stop it. docs/INTEGRATION.md walks through it; the test suite builds and runs it
 * against the library (tests/examples).
 *
 *   hollin-example CONFIG_JSON [SECONDS]
 *
 * Prints "ready <status JSON>" and exits 0 once the node is Running, then stops it; exits 1 on a
 * start error, a login the user must make, or no Running within SECONDS (default 90). */
#include <hollin/hollin.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_long hooked_lines;

/* Runs on whichever thread logged the line, maybe several at once; the text is ours only until we
 * return. An app forwards it to its own log here. */
static void on_log_line(int level, const char* line) {
  (void)level;
  atomic_fetch_add(&hooked_lines, 1);
  fputs(line, stderr); /* each line ends in its own line feed */
}

/* The text value of "key" in the flat status JSON (no escapes needed for these keys). An app
 * uses its JSON parser instead. */
static void field(const char* json, const char* key, char* out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* p = strstr(json, pat);
  out[0] = '\0';
  if (p == NULL) return;
  p += strlen(pat);
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '"' && n + 1 < cap) n++;
  memcpy(out, p, n);
  out[n] = '\0';
}

static size_t count_lines(const char* text) {
  size_t n = 0;
  for (; *text != '\0'; text++) n += *text == '\n';
  return n;
}

/* Empties the library's log ring; returns how many lines it held. */
static size_t drain(void) {
  char* logs = HollinLogsDrain();
  size_t n = count_lines(logs);
  HollinFree(logs);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CONFIG_JSON [SECONDS]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? atoi(argv[2]) : 90;

  HollinSetLogHook(on_log_line);

  char* err = HollinStart(argv[1]);
  if (err[0] != '\0') { /* "ERR: ..." */
    printf("start failed: %s\n", err);
    HollinFree(err);
    return 1;
  }
  HollinFree(err);

  int code = 1;
  char state[64] = "", shown[64] = "", text[512];
  size_t drained = 0;
  for (int tick = 0; tick < seconds * 2; tick++) {
    char* status = HollinStatus();
    field(status, "backendState", state, sizeof state);
    if (strcmp(state, shown) != 0) {
      printf("state %s\n", state);
      strcpy(shown, state);
    }
    field(status, "err", text, sizeof text);
    if (text[0] != '\0') printf("err %s\n", text);
    if (strstr(status, "\"ready\":true") != NULL) {
      printf("ready %s\n", status);
      code = 0;
    } else if (strcmp(state, "NeedsLogin") == 0) {
      field(status, "authUrl", text, sizeof text);
      if (text[0] != '\0') {
        printf("log in at %s\n", text);
        HollinFree(status);
        break;
      }
    }
    HollinFree(status);
    drained += drain();
    if (code == 0) break;
    struct timespec half = {0, 500 * 1000 * 1000};
    nanosleep(&half, NULL);
  }
  if (code != 0 && strcmp(shown, "NeedsLogin") != 0) printf("not ready after %d s\n", seconds);

  HollinStop();
  char* status = HollinStatus();
  printf("stopped %s\n", status);
  HollinFree(status);
  drained += drain();
  printf("log lines: %zu drained, %ld through the hook\n", drained, atomic_load(&hooked_lines));
  return code;
}
