// The column path for programs with jumps: every lane follows its own path through the
// code, the instructions run over the whole block, and where paths join the value each
// lane computed is blended in. Only the lanes that reach a division have their divisor
// tested. Included by the two tiered entry points of the path, one for each vector width
// (branching_wide.cpp, branching_narrow.cpp), which compile in parallel.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "column_evaluation.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::branching {

using columns::Coverage;
using columns::Lanes;
using columns::Operand;

// The allocator of the path's vectors: a type of the tier's namespace, so that the
// vectors' members, which this tier's compile emits with its instructions, have names of
// their own and never stand in for another tier's or the baseline's.
template <class T>
struct TierAllocator {
    using value_type = T;
    TierAllocator() = default;
    template <class U>
    TierAllocator(const TierAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p); }
    friend bool operator==(const TierAllocator&, const TierAllocator&) = default;
};
template <class T>
using TierVector = std::vector<T, TierAllocator<T>>;

// Columns of n lane masks or saved values, handed out by slot number (pointers move
// when the pool grows) and reused across blocks.
template <class T>
class SlotPool {
public:
    void reset(std::size_t n) {
        n_ = n;
        if (storage_.size() < slots_ * n) storage_.resize(slots_ * n);
        free_.clear();
        for (std::size_t k = 0; k < slots_; ++k) free_.push_back(k);
    }
    std::size_t take() {
        if (free_.empty()) {
            storage_.resize(++slots_ * n_ > storage_.size() ? slots_ * n_ : storage_.size());
            return slots_ - 1;
        }
        const std::size_t slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void release(std::size_t slot) { free_.push_back(slot); }
    T* at(std::size_t slot) { return storage_.data() + slot * n_; }

private:
    TierVector<T> storage_;
    TierVector<std::size_t> free_;
    std::size_t slots_ = 0;
    std::size_t n_ = 0;
};

constexpr std::size_t NO_SLOT = ~std::size_t{0};

// A set of lanes: none, some (the mask in a pool slot) or all. A set of all lanes
// holds a slot only while it waits at a jump's target, where it is blended by mask.
struct LaneSet {
    std::size_t slot;
    Coverage coverage;
};

// The members below are inlined into the entry point of each width, whose target
// options then choose the width of the compiler's vector loops in them.
#define ZELVAR_MEMBER_INLINE [[gnu::always_inline]]

// The lanes on the current path through the code, over a pool of masks that it frees
// for the block: all lanes are on at the start.
class ActiveLanes {
public:
    ActiveLanes(SlotPool<Lanes>& pool, std::size_t n) : pool_(pool), n_(n) { pool_.reset(n); }

    bool none() const { return coverage_ == Coverage::None; }

    // The mask of the lanes that are on; null when all of them are.
    const Lanes* mask() { return coverage_ == Coverage::All ? nullptr : pool_.at(slot_); }
    const Lanes* mask_of(const LaneSet& set) { return pool_.at(set.slot); }

    // At a JumpIfZero: the lanes where the condition is zero leave, and are returned
    // (coverage None, no slot, when there are none); the others stay on.
    ZELVAR_MEMBER_INLINE LaneSet branch(Operand condition) {
        const std::size_t taken = pool_.take();
        const std::size_t kept = slot_ != NO_SLOT ? slot_ : pool_.take();
        const columns::SplitCoverage split = columns::split_lanes(mask(), condition, n_, pool_.at(taken), pool_.at(kept));
        slot_ = kept;
        become(kept, split.kept);
        if (split.taken != Coverage::None) return {taken, split.taken};
        pool_.release(taken);
        return {NO_SLOT, Coverage::None};
    }

    // At a Jump: every lane that is on leaves, and none stays on.
    ZELVAR_MEMBER_INLINE LaneSet leave() {
        LaneSet leaving{slot_, coverage_};
        if (coverage_ == Coverage::All) {
            leaving.slot = pool_.take();
            std::fill_n(pool_.at(leaving.slot), n_, columns::ON);
        }
        slot_ = NO_SLOT;
        coverage_ = Coverage::None;
        return leaving;
    }

    // Lanes arriving at a jump's target join the lanes that are on; their slot is spent.
    ZELVAR_MEMBER_INLINE void join(const LaneSet& arriving) {
        if (coverage_ == Coverage::None) return become(arriving.slot, arriving.coverage);
        if (coverage_ == Coverage::Some && arriving.coverage != Coverage::None) {
            const Coverage united = columns::unite_lanes(pool_.at(slot_), pool_.at(arriving.slot), n_);
            pool_.release(arriving.slot);
            return become(slot_, united);
        }
        pool_.release(arriving.slot);
    }

private:
    // Makes the set on that of slot, releasing a previous mask; all or none keep no mask.
    ZELVAR_MEMBER_INLINE void become(std::size_t slot, Coverage coverage) {
        if (slot_ != NO_SLOT && slot_ != slot) pool_.release(slot_);
        if (coverage != Coverage::Some && slot != NO_SLOT) {
            pool_.release(slot);
            slot = NO_SLOT;
        }
        slot_ = slot;
        coverage_ = coverage;
    }

    SlotPool<Lanes>& pool_;
    std::size_t n_;
    std::size_t slot_ = NO_SLOT;
    Coverage coverage_ = Coverage::All;
};

// Lanes waiting to resume at a later instruction: after a JumpIfZero (no value of
// their own on the stack) or after a Jump (carrying the value their path computed).
struct Arrival {
    std::size_t target;
    std::size_t depth;
    LaneSet lanes;
    bool carries_value;
    Operand value;  // an input column or a constant; otherwise the copy in value_slot
    std::size_t value_slot;
    bool value_saved;
};

struct BranchingState {
    SlotPool<Lanes> lanes;
    SlotPool<double> values;
    TierVector<Arrival> pending;
};
// One per thread, whichever width its blocks run at (only one tier runs in a process).
inline thread_local BranchingState branching_state;

// One block of a program with jumps.
template <class V>
class BranchingBlock {
public:
    BranchingBlock(const Program& program, std::size_t n, double* out, const double* const* columns)
        : program_(program), n_(n), out_(out), columns_(columns), s_(program, n), state_(branching_state),
          active_(state_.lanes, n) {
        state_.values.reset(n);
        state_.pending.clear();
    }

    // Returns false, leaving out unspecified, when a lane that reaches a division finds
    // a zero divisor: the element path then reproduces the exact error.
    ZELVAR_MEMBER_INLINE bool run() {
        const Instruction* const code = program_.code.data();
        for (;;) {
            admit_arrivals();
            if (active_.none()) {
                skip_to_next_arrival();
                continue;
            }
            const Instruction in = code[ip_];
            if (in.op == static_cast<std::uint32_t>(OpCode::End)) break;
            if (in.op == static_cast<std::uint32_t>(OpCode::JumpIfZero)) branch(in);
            else if (in.op == static_cast<std::uint32_t>(OpCode::Jump)) jump(in);
            else if (execute<true, V>(program_, code + ip_, s_, out_, columns_, active_.mask(), n_) != nullptr)
                return false;
            ++ip_;
        }
        finish(s_, out_, n_);
        return true;
    }

private:
    ZELVAR_MEMBER_INLINE void admit_arrivals() {
        TierVector<Arrival>& pending = state_.pending;
        for (std::size_t k = 0; k < pending.size();) {
            if (pending[k].target != ip_) {
                ++k;
                continue;
            }
            const Arrival a = pending[k];
            pending[k] = pending.back();
            pending.pop_back();
            arrive(a);
        }
    }

    // No lane runs the code up to the nearest waiting target.
    ZELVAR_MEMBER_INLINE void skip_to_next_arrival() {
        std::size_t next = program_.code.size();
        for (const Arrival& a : state_.pending) next = std::min(next, a.target);
        ip_ = next;
    }

    ZELVAR_MEMBER_INLINE void branch(const Instruction& in) {
        const Operand condition = s_.entries[--s_.depth];
        const LaneSet taken = active_.branch(condition);
        if (taken.coverage != Coverage::None)
            state_.pending.push_back(Arrival{ip_ + in.operand, s_.depth, taken, false, {}, NO_SLOT, false});
    }

    // The value a path computed travels with its lanes; a scratch column is copied,
    // since the code skipped to may overwrite it.
    ZELVAR_MEMBER_INLINE void jump(const Instruction& in) {
        Arrival a{ip_ + in.operand, s_.depth, active_.leave(), true, s_.entries[s_.depth - 1], NO_SLOT, false};
        if (a.value.column != nullptr && s_.is_scratch(a.value.column)) {
            a.value_slot = state_.values.take();
            std::memcpy(state_.values.at(a.value_slot), a.value.column, n_ * sizeof(double));
            a.value_saved = true;
        }
        state_.pending.push_back(a);
    }

    ZELVAR_MEMBER_INLINE void arrive(const Arrival& a) {
        if (a.carries_value) {
            const Operand value = a.value_saved ? Operand{state_.values.at(a.value_slot), 0.0} : a.value;
            Operand& top = s_.entries[a.depth - 1];
            if (active_.none()) {
                s_.depth = a.depth;
                top = value;
                if (a.value_saved) {
                    std::memcpy(s_.column(a.depth - 1), value.column, n_ * sizeof(double));
                    top = Operand{s_.column(a.depth - 1), 0.0};
                }
            } else {
                // Values joining at End are the result: blend them straight into out.
                const bool at_end = program_.code[ip_].op == static_cast<std::uint32_t>(OpCode::End);
                double* dst = top.column == out_ || at_end ? out_ : s_.column(a.depth - 1);
                columns::blend(dst, active_.mask_of(a.lanes), value, top, n_);
                top = Operand{dst, 0.0};
            }
            if (a.value_saved) state_.values.release(a.value_slot);
        } else {
            s_.depth = a.depth;
        }
        active_.join(a.lanes);
    }

    const Program& program_;
    std::size_t n_;
    double* out_;
    const double* const* columns_;
    ColumnStack s_;
    BranchingState& state_;
    ActiveLanes active_;
    std::size_t ip_ = 0;
};

#undef ZELVAR_MEMBER_INLINE

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::branching
