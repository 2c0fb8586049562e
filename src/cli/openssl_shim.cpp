// Loads OpenSSL on the program's first TLS call instead of at every start.
//
// Short commands (`list`, `status`, `attach`, `version`) never speak TLS, yet
// mapping and relocating libssl and libcrypto costs the dynamic loader about
// two milliseconds, more than the rest of such a command. So the program is
// linked without them: every OpenSSL function it calls is defined here as a
// jump through a slot. An empty slot sends the call to a trampoline that
// loads the system's libssl.so.3 (and with it libcrypto) once, fills every
// slot and continues into the real function with the caller's arguments
// untouched. The system's shared libraries, and their security updates, are
// still what runs.
//
// Only the program links this file; tests, benchmarks and tools link OpenSSL
// the ordinary way. A new OpenSSL function used anywhere in the program shows
// as an undefined reference when the program links: add it to the list below.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#define QV_OPENSSL_FUNCTIONS(X)                 \
  X(0, BIO_ctrl)                                \
  X(1, BIO_ctrl_pending)                        \
  X(2, BIO_free)                                \
  X(3, BIO_new_bio_pair)                        \
  X(4, BIO_read)                                \
  X(5, BIO_write)                               \
  X(6, CRYPTO_free)                             \
  X(7, ERR_clear_error)                         \
  X(8, ERR_get_error)                           \
  X(9, ERR_lib_error_string)                    \
  X(10, ERR_reason_error_string)                \
  X(11, SSL_CTX_ctrl)                           \
  X(12, SSL_CTX_free)                           \
  X(13, SSL_CTX_get_default_passwd_cb_userdata) \
  X(14, SSL_CTX_get_ex_data)                    \
  X(15, SSL_CTX_get_verify_callback)            \
  X(16, SSL_CTX_new)                            \
  X(17, SSL_CTX_set_default_passwd_cb_userdata) \
  X(18, SSL_CTX_set_default_verify_paths)       \
  X(19, SSL_CTX_set_ex_data)                    \
  X(20, SSL_CTX_set_options)                    \
  X(21, SSL_CTX_set_verify)                     \
  X(22, SSL_accept)                             \
  X(23, SSL_connect)                            \
  X(24, SSL_ctrl)                               \
  X(25, SSL_free)                               \
  X(26, SSL_get_error)                          \
  X(27, SSL_get_ex_data)                        \
  X(28, SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(29, SSL_get_shutdown)                       \
  X(30, SSL_get_verify_callback)                \
  X(31, SSL_get_verify_mode)                    \
  X(32, SSL_new)                                \
  X(33, SSL_read)                               \
  X(34, SSL_set_bio)                            \
  X(35, SSL_set_ex_data)                        \
  X(36, SSL_set_verify)                         \
  X(37, SSL_shutdown)                           \
  X(38, SSL_write)                              \
  X(39, TLS_client_method)                      \
  X(40, X509_STORE_CTX_get_current_cert)        \
  X(41, X509_STORE_CTX_get_error_depth)         \
  X(42, X509_STORE_CTX_get_ex_data)             \
  X(43, X509_check_host)                        \
  X(44, X509_check_ip_asc)

namespace {

constexpr unsigned kFunctionCount = 45;

#define QV_NAME(i, name) #name,
constexpr const char* kFunctionNames[kFunctionCount] = {QV_OPENSSL_FUNCTIONS(QV_NAME)};
#undef QV_NAME

// The ABI the program was built against; dlvsym refuses any other.
constexpr const char* kSymbolVersion = "OPENSSL_3.0.0";

}  // namespace

// The real addresses, empty until the first call. Written once under
// `loadOnce`, read by the stubs without a lock (an aligned pointer store is
// atomic on this architecture, and a stub that reads an empty slot merely
// takes the trampoline, which waits on `loadOnce`).
extern "C" __attribute__((visibility("hidden"))) void* qv_openssl_slots[kFunctionCount];
void* qv_openssl_slots[kFunctionCount];

// Loads the library and fills every slot; returns the address for slot
// `index`. A machine without libssl.so.3 cannot speak TLS at all: the program
// says so and stops, as it would have at start-up had it linked the library.
extern "C" __attribute__((visibility("hidden"), used)) void* qv_openssl_resolve(unsigned index) {
  static std::once_flag loadOnce;
  std::call_once(loadOnce, [] {
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "quillvex: cannot load the TLS library: %s\n", ::dlerror());
      std::abort();
    }
    for (unsigned i = 0; i < kFunctionCount; ++i) {
      void* fn = ::dlvsym(lib, kFunctionNames[i], kSymbolVersion);
      if (fn == nullptr) {
        std::fprintf(stderr, "quillvex: the TLS library lacks %s\n", kFunctionNames[i]);
        std::abort();
      }
      __atomic_store_n(&qv_openssl_slots[i], fn, __ATOMIC_RELEASE);
    }
  });
  return __atomic_load_n(&qv_openssl_slots[index], __ATOMIC_ACQUIRE);
}

// Each stub: jump to the filled slot, or hand its index to the trampoline.
#define QV_STUB(i, name)              \
  asm(".text\n"                       \
      ".globl " #name                 \
      "\n"                            \
      ".type " #name                  \
      ", @function\n"                 \
      ".p2align 4\n" #name            \
      ":\n"                           \
      "  movq qv_openssl_slots+8*" #i \
      "(%rip), %r11\n"                \
      "  testq %r11, %r11\n"          \
      "  jz 1f\n"                     \
      "  jmp *%r11\n"                 \
      "1:\n"                          \
      "  movl $" #i                   \
      ", %r11d\n"                     \
      "  jmp qv_openssl_trampoline\n" \
      ".size " #name ", .-" #name "\n");
QV_OPENSSL_FUNCTIONS(QV_STUB)
#undef QV_STUB

// Saves every register that may carry an argument (the six integer ones, the
// eight vector ones and %al, the vector count of a variadic call), resolves
// the slot whose index is in %r11, restores them and jumps on. The stack is
// aligned to 16 bytes at the call, as the ABI requires.
asm(R"(
.text
.p2align 4
.type qv_openssl_trampoline, @function
qv_openssl_trampoline:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r11
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movl %r11d, %edi
  call qv_openssl_resolve
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmp *%r11
.size qv_openssl_trampoline, .-qv_openssl_trampoline
)");
