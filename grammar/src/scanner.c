/*
 * The newline scanner: decides which line breaks end a statement.
 *
 * The generated lexer sees every line break as whitespace; only this scanner turns one
 * into the grammar's `_newline` token, and only where the parser can take it. A line
 * that continues the previous construct (a member chain starting with ".", or an
 * else/elif/except/finally part) gets no token, so it joins the line before.
 *
 * It keeps no state: the payload is NULL and the serialized state is empty. It must
 * never consume more than the line break itself; everything after mark_end is lookahead.
 */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "tree_sitter/parser.h"

enum TokenType { NEWLINE };

/* Longest word that can suppress the token ("finally"); one more character decides. */
enum { MAX_CONTINUATION_WORD = 7 };

static bool is_blank(int32_t c) { return c == ' ' || c == '\t'; }

static bool is_line_break(int32_t c) { return c == '\n' || c == '\r'; }

static bool is_word_char(int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

/* A line opening with one of these words belongs to the construct of the previous line. */
static bool continues_previous_line(const char *word, unsigned length) {
  switch (length) {
    case 4: return memcmp(word, "else", 4) == 0 || memcmp(word, "elif", 4) == 0;
    case 6: return memcmp(word, "except", 6) == 0;
    case 7: return memcmp(word, "finally", 7) == 0;
    default: return false;
  }
}

void *tree_sitter_velmor_external_scanner_create(void) { return NULL; }

void tree_sitter_velmor_external_scanner_destroy(void *payload) { (void)payload; }

unsigned tree_sitter_velmor_external_scanner_serialize(void *payload, char *buffer) {
  (void)payload;
  (void)buffer;
  return 0;
}

void tree_sitter_velmor_external_scanner_deserialize(void *payload, const char *buffer,
                                                     unsigned length) {
  (void)payload;
  (void)buffer;
  (void)length;
}

/*
 * What the scan below decides without a lexer, for the parsing runtime to ask before it
 * calls the scan: `text` holds the `length` bytes from the scan's start. Returns the offset
 * of the byte at which the scan returns false, having only skipped blanks before it (an ASCII
 * byte other than a line break), or -1 when it cannot tell from these bytes (a line break,
 * a byte of a longer character, or the end of the bytes), and the scan has to run.
 */
int32_t tree_sitter_velmor_external_scanner_fails_at(const bool *valid_symbols,
                                                     const uint8_t *text, uint32_t length) {
  if (length == 0 || text[0] >= 0x80) return -1;
  if (!valid_symbols[NEWLINE]) return 0;
  uint32_t offset = 0;
  while (offset < length && is_blank(text[offset])) offset++;
  if (offset == length || text[offset] >= 0x80 || is_line_break(text[offset])) return -1;
  return (int32_t)offset;
}

bool tree_sitter_velmor_external_scanner_scan(void *payload, TSLexer *lexer,
                                              const bool *valid_symbols) {
  (void)payload;
  if (!valid_symbols[NEWLINE]) return false;

  while (is_blank(lexer->lookahead)) lexer->advance(lexer, true);
  if (!is_line_break(lexer->lookahead)) return false;

  /* "\r\n" and "\n\n" are one token, so a single blank line before "else" is harmless. */
  lexer->advance(lexer, false);
  if (lexer->lookahead == '\n') lexer->advance(lexer, false);
  lexer->result_symbol = NEWLINE;
  lexer->mark_end(lexer);

  /* Past mark_end everything is lookahead. Skipping here would move the token's start
   * beyond its end, which the runtime then collapses into an empty token; reading the
   * blanks as lookahead keeps the token exactly over the line break. */
  while (is_blank(lexer->lookahead)) lexer->advance(lexer, false);
  if (lexer->lookahead == '.') return false;

  char word[MAX_CONTINUATION_WORD];
  unsigned length = 0;
  while (is_word_char(lexer->lookahead)) {
    if (length == MAX_CONTINUATION_WORD) {
      length++; /* an eighth character: too long to be a continuation word */
      break;
    }
    word[length++] = (char)lexer->lookahead;
    lexer->advance(lexer, false);
  }
  return !continues_previous_line(word, length);
}
