# The table of bad inputs that kavrel-fit, Python and R share (tests/bad_inputs/cases.tsv of
# the source tree, named by KAVREL_BAD_INPUTS): every file is refused with the condition
# class of its kind and kavrel-fit's message (path, line, field), by the engine's reader.

bad_inputs_table <- function() {
  path <- Sys.getenv("KAVREL_BAD_INPUTS", "")
  if (!nzchar(path) || !file.exists(path)) skip("the table of bad inputs is not available (set KAVREL_BAD_INPUTS)")
  lines <- readLines(path, encoding = "UTF-8")
  lines <- lines[!startsWith(lines, "#") & nzchar(lines)]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  header <- fields[[1]]
  lapply(fields[-1], function(f) stats::setNames(as.list(c(f, rep("", length(header) - length(f)))), header))
}

# The table's escapes (\n, \t, \\, \xHH) to the bytes of the file.
unescape <- function(text) {
  chars <- strsplit(text, "")[[1]]
  out <- raw(0); i <- 1
  while (i <= length(chars)) {
    ch <- chars[i]
    if (ch == "\\" && i < length(chars)) {
      nxt <- chars[i + 1]
      if (nxt == "n") { out <- c(out, as.raw(10)); i <- i + 2; next }
      if (nxt == "t") { out <- c(out, as.raw(9)); i <- i + 2; next }
      if (nxt == "\\") { out <- c(out, charToRaw("\\")); i <- i + 2; next }
      if (nxt == "x") { out <- c(out, as.raw(strtoi(paste(chars[i + 2:3], collapse = ""), 16L))); i <- i + 4; next }
    }
    out <- c(out, charToRaw(enc2utf8(ch))); i <- i + 1
  }
  out
}

kind_class <- c(input = "kavrel_input_error", option = "kavrel_option_error", analysis = "kavrel_analysis_error")

test_that("every bad input is refused as kavrel-fit refuses it", {
  rows <- bad_inputs_table()
  expect_gt(length(rows), 0)
  dir <- tempfile("bad_inputs")
  dir.create(dir)
  for (row in rows) {
    path <- file.path(dir, paste0(row$name, ".csv"))
    if (row$content == "<directory>") dir.create(path) else if (row$content != "<missing>")
      writeBin(unescape(row$content), path)
    e <- tryCatch(kavrel_fit(kavrel_read_csv(path), draws = 200, progress = FALSE), error = function(e) e)
    label <- paste("case", row$name)
    expect_s3_class(e, kind_class[[row$kind]])
    if (!inherits(e, "error") || nzchar(row$pending)) next
    message <- conditionMessage(e)
    expect_true(startsWith(message, path), label = paste(label, "message starts with the path:", message))
    expect_true(grepl(paste0(path, row$message), message, fixed = TRUE),
                label = paste(label, "message:", message))
    if (nzchar(row$absent))
      expect_false(grepl(rawToChar(unescape(row$absent)), message, fixed = TRUE, useBytes = TRUE), label = label)
  }
})
