/* The two ciphers: DES texts (Encrypt / Decrypt) and the stream cipher's
 * hexadecimal texts (tenpt_1106 / tdypt_1106). */
#include <stdio.h>
#include <string.h>

#include "quelmarn.h"

int main(void) {
  const char *text = "account 1234, amount 56.78";
  char cipher[1019 + 1]; /* Encrypt's most: 1016 rounded up to 8, plus 3 */
  char plain[1025 + 1];  /* Decrypt's most */
  char *hex, *back;
  size_t i;

  /* Keys of up to 7 characters. */
  if (!Encrypt(text, cipher, "secret")) return 1;
  printf("DES cipher text:");
  for (i = 0; cipher[i] != '\0'; ++i) printf(" %02X", (unsigned char)cipher[i]);
  printf("\n");
  if (!Decrypt(cipher, plain, "secret") || strcmp(plain, text) != 0) return 1;
  printf("decrypted: %s\n", plain);
  if (Encrypt(text, cipher, "too long")) return 1; /* 8 characters: refused */

  /* The library owns these texts: copy them if needed, never free them. */
  hex = tenpt_1106(text, "key");
  back = tdypt_1106(hex, "key");
  printf("stream cipher: %s\n", hex);
  if (strlen(hex) != 2 * strlen(text) || strcmp(back, text) != 0) return 1;
  /* Lower-case hexadecimal is not a cipher text: an empty result. */
  if (tdypt_1106("0a", "key")[0] != '\0') return 1;
  return 0;
}
