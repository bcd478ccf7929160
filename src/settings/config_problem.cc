/*
 * Joins the filled parts of a configuration problem into one line, such as "a.cfg:12: XLAT: empty
 * value".
 */
#include "settings/config_problem.h"

#include "frame/text.h"

namespace pv {

std::string ProblemText(const ConfigProblem& problem) {
  std::string text = problem.file;
  if (problem.line != 0) text.append(":").append(IntToStr(problem.line).view());
  text.append(": ");
  if (!problem.key.empty()) text.append(problem.key).append(": ");
  text.append(problem.what);
  return text;
}

}  // namespace pv
