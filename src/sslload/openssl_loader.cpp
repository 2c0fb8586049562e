// Loads OpenSSL on the program's first TLS call instead of at every start.
//
// Short commands (`list`, `status`, `attach`, `version`) never speak TLS, yet
// mapping and relocating libssl and libcrypto costs the dynamic loader most of
// a millisecond, a large share of such a command's whole run. So the program is
// linked without them: every OpenSSL function it calls is defined here as a
// jump through a slot. An empty slot sends the call to a trampoline that
// loads the system's libssl.so.3 (and with it libcrypto) once, fills every
// slot and continues into the real function with the caller's arguments
// untouched. The system's shared libraries, and their security updates, are
// still what runs.
//
// Only the program links this file, and only on x86-64: the stubs and the
// trampoline are written for that architecture's calling convention, and
// elsewhere the program links OpenSSL the ordinary way. Tests, benchmarks and
// tools always link OpenSSL the ordinary way. Nothing on the program's link
// line names libssl or libcrypto (the agent library compiles against their
// headers but leaves them out of its link interface; tests/build checks the
// linker's inputs and the program's needed libraries), so a new OpenSSL
// function used anywhere in the program shows as an undefined reference when
// the program links: add it to the list below. The list holds what any build
// of the program refers to: an unoptimised one keeps the networking
// library's whole choice of TLS methods, which an optimised one drops.
#if !defined(__x86_64__)
#error "the OpenSSL loader is written for x86-64 only"
#endif

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#define QV_OPENSSL_FUNCTIONS(X)             \
  X(BIO_ctrl)                               \
  X(BIO_ctrl_pending)                       \
  X(BIO_free)                               \
  X(BIO_new_bio_pair)                       \
  X(BIO_read)                               \
  X(BIO_write)                              \
  X(CRYPTO_free)                            \
  X(ERR_clear_error)                        \
  X(ERR_get_error)                          \
  X(ERR_lib_error_string)                   \
  X(ERR_reason_error_string)                \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_get_verify_callback)            \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_set_verify)                     \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_get_shutdown)                       \
  X(SSL_get_verify_callback)                \
  X(SSL_get_verify_mode)                    \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set_bio)                            \
  X(SSL_set_ex_data)                        \
  X(SSL_set_verify)                         \
  X(SSL_shutdown)                           \
  X(SSL_write)                              \
  X(TLS_client_method)                      \
  X(TLS_method)                             \
  X(TLS_server_method)                      \
  X(X509_STORE_CTX_get_current_cert)        \
  X(X509_STORE_CTX_get_error_depth)         \
  X(X509_STORE_CTX_get_ex_data)             \
  X(X509_check_host)                        \
  X(X509_check_ip_asc)

namespace {

// One slot for each function, numbered in the list's order.
enum Slot : unsigned {
#define QV_SLOT(name) kSlot_##name,
  QV_OPENSSL_FUNCTIONS(QV_SLOT)
#undef QV_SLOT
      kSlotCount
};

#define QV_NAME(name) #name,
constexpr const char* kFunctionNames[] = {QV_OPENSSL_FUNCTIONS(QV_NAME)};
#undef QV_NAME
static_assert(std::size(kFunctionNames) == kSlotCount);

// The ABI the program was built against; dlvsym refuses any other.
constexpr const char* kSymbolVersion = "OPENSSL_3.0.0";

}  // namespace

// The real addresses, empty until the first call. Written once under
// `loadOnce`, read by the stubs without a lock (an aligned pointer load is
// atomic on this architecture and no weaker than an acquire load, and a stub
// that reads an empty slot merely takes the trampoline, which waits on
// `loadOnce`).
extern "C" __attribute__((visibility("hidden"))) void* qv_openssl_slots[kSlotCount];
void* qv_openssl_slots[kSlotCount];
static_assert(std::size(qv_openssl_slots) == std::size(kFunctionNames));
static_assert(sizeof(void*) == 8, "the stubs index the slots in steps of 8 bytes");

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
    for (unsigned i = 0; i < kSlotCount; ++i) {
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

// One stub for each function of the list, under the function's own name: it
// jumps to the filled slot, or hands the slot's number to the trampoline. The
// stubs are emitted into .text from the body of this never-called function so
// that the assembler text takes each slot number from the enum as an operand.
__attribute__((used)) static void qv_openssl_emit_stubs() {
#define QV_STUB(name)                                 \
  asm(".pushsection .text\n"                          \
      ".globl " #name                                 \
      "\n"                                            \
      ".type " #name                                  \
      ", @function\n"                                 \
      ".p2align 4\n" #name                            \
      ":\n"                                           \
      "  movq qv_openssl_slots+8*%c0(%%rip), %%r11\n" \
      "  testq %%r11, %%r11\n"                        \
      "  jz 1f\n"                                     \
      "  jmp *%%r11\n"                                \
      "1:\n"                                          \
      "  movl %0, %%r11d\n"                           \
      "  jmp qv_openssl_trampoline\n"                 \
      ".size " #name ", .-" #name                     \
      "\n"                                            \
      ".popsection\n"                                 \
      :                                               \
      : "i"(kSlot_##name));
  QV_OPENSSL_FUNCTIONS(QV_STUB)
#undef QV_STUB
}

// Saves every register that can carry an argument of a C function without
// vector-typed parameters (the six integer ones, the eight vector ones and
// %al, the vector count of a variadic call), resolves the slot whose number
// is in %r11, restores them and jumps on. The stack is aligned to 16 bytes at
// the call, as the ABI requires.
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
