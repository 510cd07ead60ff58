// The compile driver: lexer, parser and code generator in turn, then the End
// instruction, the program's shape and its compiled loop, into one self-owning Program.
#include "../front/lexer.hpp"
#include "../jit/compiled_loop.hpp"
#include "../front/parser.hpp"
#include "../program/default_floating_point.hpp"
#include "../program/messages.hpp"
#include "compiler.hpp"

namespace vorpex {

// Constants are folded in the default floating-point environment, whatever the calling
// thread's: the Program is shared by every thread that evaluates the text, and folding
// never traps.
Program compile_expression(std::string_view text, const std::vector<std::string_view>& names) {
    const DefaultFloatingPointEnvironment environment;
    Parser parser(Lexer(text).tokenize(), names);
    const std::uint32_t root = parser.parse_expression();
    if (parser.tokens[parser.pos].kind != TokenKind::End) fail(messages::PARSE_ERROR);

    Program program;
    program.variable_names.assign(names.begin(), names.end());
    // About one instruction per token: one for each operand and operator, End for the
    // End token; parentheses and folded operations take none, "-", "&&", "||" and "?"
    // more. The program outlives the compilation, so neither its code nor its constants
    // keep spare capacity.
    program.code.reserve(parser.tokens.size());
    CodeGenerator generator(parser.nodes, program);
    generator.generate(root);
    if (generator.max_depth() > MAX_STACK_VALUES)
        fail(messages::TOO_MANY_STACK_VALUES);
    program.code.push_back(Instruction{static_cast<std::uint32_t>(OpCode::End), 0});
    program.code.shrink_to_fit();
    program.constants.shrink_to_fit();
    program.shape = shape_of(program.code);
    program.compiled_loop = CompiledLoop::compile(program);
    return program;
}

}  // namespace vorpex
