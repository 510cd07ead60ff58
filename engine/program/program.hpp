// The compiled form of one expression: stack-machine instructions, a constant pool
// and the variable names whose positions are the slots. Built once by the compiler,
// then frozen and read concurrently by the interpreters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorpex {

// Instruction format: two 32-bit words, the code and its operand.
//
//   PushConst   operand = index into Program::constants
//   PushVar     operand = variable slot (index into Program::variable_names)
//   JumpIfZero  operand = forward distance: target = index of the jump + operand
//   Jump          (>= 1; the target lies inside the code, possibly the final End)
//   Call        operand = (BuiltinFunction id << 16) | argument count
//   others      operand = 0
//
// Notes:
//   Call pops its argc arguments (the deepest is the first) and pushes one result.
//   End stops; the result is the top value, or 0.0 on an empty stack. End appears
//   exactly once, as the last instruction.
enum class OpCode : std::uint32_t {
#define CONTROL(name, pops, pushes, operand, work) name,
#define KERNEL(name, pops, pushes, kernel, work) name,
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

inline constexpr std::size_t OPCODE_COUNT = 0
#define CONTROL(name, pops, pushes, operand, work) +1
#define KERNEL(name, pops, pushes, kernel, work) +1
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
    ;
static_assert(OPCODE_COUNT == 27);
static_assert(static_cast<std::uint32_t>(OpCode::Add) == 2);
static_assert(static_cast<std::uint32_t>(OpCode::Ge) == 17);
static_assert(static_cast<std::uint32_t>(OpCode::JumpIfZero) == 20);
static_assert(static_cast<std::uint32_t>(OpCode::End) == 23);
static_assert(static_cast<std::uint32_t>(OpCode::Select) == 26);

enum class BuiltinFunction : std::uint32_t {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) enumerator,
#include "builtins.def"
#undef BUILTIN
};

inline constexpr std::size_t BUILTIN_COUNT = 0
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) +1
#include "builtins.def"
#undef BUILTIN
    ;
static_assert(BUILTIN_COUNT == 17);
static_assert(static_cast<std::uint32_t>(BuiltinFunction::Pow) == 7);
static_assert(static_cast<std::uint32_t>(BuiltinFunction::Max) == 16);

// Arguments a call may take; fixed by the width of Node::args.
inline constexpr std::size_t MAX_CALL_ARGS = 8;

// Values either interpreter's stack holds; the compiler refuses programs needing more.
inline constexpr std::size_t MAX_STACK_VALUES = 256;

struct Instruction {
    std::uint32_t op;
    std::uint32_t operand;
};
static_assert(sizeof(Instruction) == 8);

// What decides how the block interpreter runs a program: whether its code jumps,
// whether some instruction calls the C library on the column path (% with fmod, or a
// call of one of its functions, a LIBRARY row of builtins.def), how many conditionals ("?:", "&&",
// "||") the code generator emitted without jumps (Select, LogicalAnd, LogicalOr), and
// the most values its stack holds along any path, which sizes the column path's scratch
// (one column per value).
struct ProgramShape {
    bool has_jumps = false;
    bool calls_c_library = false;
    std::uint32_t branch_free_conditionals = 0;
    std::uint32_t stack_depth = 0;
};

// A straight-line program's compiled loop (engine/jit/compiled_loop.hpp).
class CompiledLoop;

struct Program {
    std::vector<Instruction> code;
    std::vector<double> constants;
    std::vector<std::string> variable_names;
    // Found once, from the finished code, by whoever builds the program (shape_of).
    ProgramShape shape;
    // Made once from the finished code by compile_expression, or null; the block
    // interpreter runs it in place of its column path. Code that changes a copy's code
    // must drop it.
    std::shared_ptr<const CompiledLoop> compiled_loop;
};

struct StackEffect {
    std::uint8_t pops;
    std::uint8_t pushes;
};

// Fixed stack effect of each code; Call's pops are its argument count instead.
inline constexpr StackEffect STACK_EFFECTS[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) {pops, pushes},
#define KERNEL(name, pops, pushes, kernel, work) {pops, pushes},
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

// What Instruction::operand holds, for each code (the operand column of opcodes.def).
enum class OperandKind : std::uint8_t { None, ConstantIndex, Slot, Distance, Call };

inline constexpr OperandKind OPERAND_KINDS[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) OperandKind::operand,
#define KERNEL(name, pops, pushes, kernel, work) OperandKind::None,
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

// A code's work per element on the column path (the last column of opcodes.def); a
// Library code calls the C library once per element.
enum class ElementWork : std::uint8_t { Free, Column, Integer, Library, Function };

inline constexpr ElementWork OPCODE_WORK[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) ElementWork::work,
#define KERNEL(name, pops, pushes, kernel, work) ElementWork::work,
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

// Whether the function is the C library's (a LIBRARY row of builtins.def): its column
// calls the C library, per element where its vector kernel is off, else for the elements
// off the kernel's fast path.
inline constexpr bool BUILTIN_CALLS_C_LIBRARY[BUILTIN_COUNT] = {
#define LIBRARY(enumerator, name, args, message, ns_per_element) true,
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) false,
#include "builtins.def"
#undef BUILTIN
#undef LIBRARY
};

// The C library's functions by their names (the LIBRARY rows of builtins.def): the key
// by which another table's row, such as a vector math function's, names its built-in.
namespace library_function {
#define LIBRARY(enumerator, name, args, message, ns_per_element) \
    inline constexpr BuiltinFunction name = BuiltinFunction::enumerator;
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element)
#include "builtins.def"
#undef BUILTIN
#undef LIBRARY
}  // namespace library_function

// A column's time per element on one thread at each processor tier, in nanoseconds
// (the ns_per_element column of builtins.def).
struct ElementCost {
    double baseline, avx2, avx512, neon;
};

#define BUILTIN_ELEMENT_COST(baseline, avx2, avx512, neon) {baseline, avx2, avx512, neon}
inline constexpr ElementCost BUILTIN_COSTS[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) \
    BUILTIN_ELEMENT_COST ns_per_element,
#include "builtins.def"
#undef BUILTIN
};
#undef BUILTIN_ELEMENT_COST

inline constexpr std::uint32_t call_operand(BuiltinFunction id, std::uint32_t argc) {
    return (static_cast<std::uint32_t>(id) << 16) | argc;
}
inline constexpr BuiltinFunction call_function(std::uint32_t operand) {
    return static_cast<BuiltinFunction>(operand >> 16);
}
inline constexpr std::uint32_t call_argc(std::uint32_t operand) { return operand & 0xFFFFu; }

inline constexpr bool is_jump(std::uint32_t op) {
    return op == static_cast<std::uint32_t>(OpCode::JumpIfZero) ||
           op == static_cast<std::uint32_t>(OpCode::Jump);
}

inline constexpr bool calls_c_library(BuiltinFunction id) {
    return BUILTIN_CALLS_C_LIBRARY[static_cast<std::size_t>(id)];
}

// The shape of finished code. compile_expression records it in every Program it
// returns; a program assembled by hand must record it too, since the column path
// trusts its stack depth. The depth follows each instruction's stack effect; the code
// after a Jump starts from the depth that the jumps to it carry (the depth before the
// jumping path's value, which is the code generator's rule), or, reached by no jump,
// from one value less.
ProgramShape shape_of(const std::vector<Instruction>& code);

std::string_view opcode_name(OpCode op);
std::string_view builtin_name(BuiltinFunction id);

// One line per instruction, "index Name operand", with constants, slots and calls
// spelled out: "3 PushConst 0 (2)", "1 PushVar 0 (x)", "2 Call sin/1".
std::string disassemble(const Program& program);

}  // namespace vorpex
